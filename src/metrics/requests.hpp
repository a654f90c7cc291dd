#pragma once

// The HTTP API's request metrics: requests by route, method and status, and
// a latency histogram by route. The table is fixed when the route table is
// built (its routes, one slot per method for requests no route served, a
// few status codes and "other"), so that a request costs three relaxed
// atomic additions and no allocation.
//
// Not labelled by application: the label set would then follow the
// configuration (and its reloads), requests for unknown app_ids would need
// a slot of their own, and every histogram would be multiplied by the
// number of applications. What each application publishes is in
// tarvic_publishes_total.

#include "http/router.hpp"
#include "core/histogram.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tarvic::metrics {

class RequestMeter final : public http::Meter {
 public:
  // `routes`: the sub-router's, as Router::Routes() lists them.
  explicit RequestMeter(std::vector<http::RouteName> routes);

  void Record(std::size_t route, std::string_view method, unsigned status, std::chrono::nanoseconds took) override;

  // tarvic_api_requests_total and tarvic_api_request_duration_seconds, with
  // HELP and TYPE.
  void Render(std::string& out) const;

 private:
  static constexpr std::array<unsigned, 10> kStatuses{200, 301, 400, 401, 403, 404, 405, 413, 500, 503};
  using Counts = std::array<std::atomic<std::uint64_t>, kStatuses.size() + 1>;  // then "other"

  struct Slot {
    std::string route;   // label value
    std::string method;  // label value
    Counts counts;
  };

  std::size_t UnmatchedSlot(std::string_view method) const;

  std::vector<http::RouteName> routes_;
  std::vector<std::string> methods_;  // of the routes, each once: the unmatched slots' methods before "other"
  std::vector<std::unique_ptr<Slot>> slots_;            // the routes', then the unmatched ones
  std::vector<std::unique_ptr<core::Histogram>> durations_;   // the routes', then the unmatched requests'
};

}  // namespace tarvic::metrics
