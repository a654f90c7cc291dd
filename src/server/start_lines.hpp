#pragma once

// What the server tells its operator on standard output once it serves,
// after the banner: where each listener is, and what it serves.

#include <cstddef>
#include <string>
#include <vector>

namespace tarvic::server {

// One bound listener: its kind (http, https or metrics) and its address as
// bound (http::BoundAddress: "127.0.0.1:6001", "[::]:80").
struct Bound {
  std::string kind;
  std::string address;
};

// "Listening on http://127.0.0.1:6001" for the client listeners, "Metrics
// on http://…/metrics" and "Debug console on http://…/console" for the
// metrics listener, an address of every
// interface marked so, and "Serving N applications with M workers".
std::string StartLines(const std::vector<Bound>& listeners, std::size_t applications, std::size_t workers);

}  // namespace tarvic::server
