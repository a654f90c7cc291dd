#pragma once

// The metrics and readiness listener's routes: GET /metrics in Prometheus
// text format (names prefixed tarvic_, labelled by application) and GET
// /ready: 200 "ready", or 503 with the text `unready` returns (the reason,
// ending in a line feed) whenever that is not empty.

#include "app/store.hpp"
#include "http/router.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tarvic::metrics {

std::string Render(const app::Storage& store);

// `more`: families of other parts (the cluster's), appended as they are;
// may be empty.
std::unique_ptr<http::Router> NewMetricsRoutes(std::shared_ptr<app::Storage> store,
                                              std::function<std::string()> unready,
                                              std::function<std::string()> more = {});

}  // namespace tarvic::metrics
