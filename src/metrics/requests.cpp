/*
 * Counts HTTP API requests in flat tables sized once by the constructor. Record turns a route
 * index, a method and a status into one position in counts_, and Render walks the same positions
 * to print them with labels. Both rely on the slot order the constructor lays down: the routes,
 * one unmatched slot per method, then the unmatched "other".
 */
#include "metrics/requests.hpp"

#include "metrics/text.hpp"

#include <algorithm>

namespace tarvic::metrics {
namespace {

// From 100 µs (a publish to a few sockets) to 5 s.
constexpr double kBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                              0.05,   0.1,     0.25,   0.5,   1,      2.5,    5};

constexpr const char* kUnmatchedRoute = "unmatched";

// Keeps the order of first appearance, which is the numbering UnmatchedSlot relies on.
std::vector<std::string> MethodsOf(const std::vector<http::RouteName>& routes) {
  std::vector<std::string> methods;
  for (const auto& r : routes) {
    if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) methods.push_back(r.method);
  }
  return methods;
}

}  // namespace

// The initialisers read the members, not the moved-from parameter, so routes_ and methods_ must
// stay declared before counts_. Two routes, one GET and one POST, give (2 + 2 + 1) * 11 = 55
// counters.
RequestMeter::RequestMeter(std::vector<http::RouteName> routes)
    : routes_(std::move(routes)),
      methods_(MethodsOf(routes_)),
      counts_((routes_.size() + methods_.size() + 1) * kPerSlot) {
  for (const auto& r : routes_) slots_.push_back(Slot{r.tmpl, r.method});
  for (const auto& m : methods_) slots_.push_back(Slot{kUnmatchedRoute, m});
  slots_.push_back(Slot{kUnmatchedRoute, "other"});
  durations_.reserve(routes_.size() + 1);
  for (std::size_t i = 0; i <= routes_.size(); ++i) durations_.emplace_back(kBounds);
}

// A method no route uses ends the search at methods_.size(), the "other" slot. With those two
// routes POST gives 2 + 1 = 3 and DELETE 2 + 2 = 4.
std::size_t RequestMeter::UnmatchedSlot(std::string_view method) const {
  std::size_t i = 0;
  while (i < methods_.size() && methods_[i] != method) ++i;
  return routes_.size() + i;
}

void RequestMeter::Record(std::size_t route, std::string_view method, unsigned status, std::chrono::nanoseconds took,
                          std::uint64_t bytesIn, std::uint64_t bytesOut) {
  bool matched = route < routes_.size();
  std::size_t slot = matched ? route : UnmatchedSlot(method);
  // An unlisted status leaves s at kStatuses.size(), the last column. Route 1 answered with 404,
  // at index 5, is counted at 1 * 11 + 5 = 16.
  std::size_t s = 0;
  while (s < kStatuses.size() && kStatuses[s] != status) ++s;
  counts_.Add(slot * kPerSlot + s);
  // Unmatched requests share the one histogram after the routes', whatever their method.
  durations_[matched ? route : routes_.size()].Observe(took);
  bytes_.Add(0, bytesIn);
  bytes_.Add(1, bytesOut);
}

void RequestMeter::Render(std::string& out) const {
  out +=
      "# HELP tarvic_api_requests_total HTTP API requests by route, method and status.\n"
      "# TYPE tarvic_api_requests_total counter\n";
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    std::string labels = "route=\"" + Label(slot.route) + "\",method=\"" + Label(slot.method) + "\",status=\"";
    for (std::size_t s = 0; s < kPerSlot; ++s) {
      std::uint64_t n = counts_.Load(i * kPerSlot + s);
      // A route shows its 200s from the start; the rest appear once seen.
      bool shown = n != 0 || (i < routes_.size() && s < kStatuses.size() && kStatuses[s] == 200);
      if (!shown) continue;
      std::string status = s < kStatuses.size() ? std::to_string(kStatuses[s]) : "other";
      out += "tarvic_api_requests_total{" + labels + status + "\"} " + std::to_string(n) + "\n";
    }
  }
  out +=
      "# HELP tarvic_api_request_duration_seconds HTTP API request latency by route, from the request head read "
      "to the answer written.\n"
      "# TYPE tarvic_api_request_duration_seconds histogram\n";
  for (std::size_t i = 0; i < durations_.size(); ++i) {
    std::string route = i < routes_.size() ? routes_[i].tmpl : kUnmatchedRoute;
    AppendHistogram(out, "tarvic_api_request_duration_seconds", "route=\"" + Label(route) + "\"", durations_[i]);
  }
  out += "# HELP tarvic_api_bytes_in_total Bytes of HTTP API requests, heads included.\n"
         "# TYPE tarvic_api_bytes_in_total counter\n"
         "tarvic_api_bytes_in_total " + std::to_string(bytes_.Load(0)) + "\n"
         "# HELP tarvic_api_bytes_out_total Bytes of HTTP API answers, heads included.\n"
         "# TYPE tarvic_api_bytes_out_total counter\n"
         "tarvic_api_bytes_out_total " + std::to_string(bytes_.Load(1)) + "\n";
}

}  // namespace tarvic::metrics
