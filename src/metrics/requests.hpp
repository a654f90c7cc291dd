#pragma once

// The HTTP API's request metrics: requests by route, method and status, and
// a latency histogram by route. The table is fixed when the route table is
// built (its routes, one slot per method for requests no route served, a
// few status codes and "other"), so that a request costs three relaxed
// atomic additions to its worker's own cache lines, and no allocation.
//
// Not labelled by application: the label set would then follow the
// configuration (and its reloads), requests for unknown app_ids would need
// a slot of their own, and every histogram would be multiplied by the
// number of applications. What each application publishes is in
// tarvic_publishes_total.

#include "core/histogram.hpp"
#include "core/sharded_counts.hpp"
#include "http/router.hpp"

#include <array>
#include <string>
#include <vector>

namespace tarvic::metrics {

class RequestMeter final : public http::Meter {
 public:
  // `routes`: the sub-router's, as Router::Routes() lists them.
  explicit RequestMeter(std::vector<http::RouteName> routes);

  void Record(std::size_t route, std::string_view method, unsigned status, std::chrono::nanoseconds took,
              std::uint64_t bytesIn, std::uint64_t bytesOut) override;

  // tarvic_api_requests_total, tarvic_api_request_duration_seconds,
  // tarvic_api_bytes_in_total and tarvic_api_bytes_out_total, with HELP and
  // TYPE.
  void Render(std::string& out) const;

 private:
  static constexpr std::array<unsigned, 10> kStatuses{200, 301, 400, 401, 403, 404, 405, 413, 500, 503};
  static constexpr std::size_t kPerSlot = kStatuses.size() + 1;  // then "other"

  // The labels of a row of counts.
  struct Slot {
    std::string route;
    std::string method;
  };

  std::size_t UnmatchedSlot(std::string_view method) const;

  std::vector<http::RouteName> routes_;
  // The routes' methods, each once: those of the unmatched slots, then "other".
  std::vector<std::string> methods_;
  std::vector<Slot> slots_;                // the routes', then the unmatched ones
  core::ShardedCounts counts_;             // kPerSlot per slot
  std::vector<core::Histogram> durations_;  // the routes', then the unmatched requests'
  core::ShardedCounts bytes_{2};            // in, out
};

}  // namespace tarvic::metrics
