#pragma once

// The metrics and readiness listener's routes: GET /metrics in Prometheus
// text format (names prefixed tarvic_, labelled by application) and GET
// /ready: 200 "ready", or 503 with the text `unready` returns (the reason,
// ending in a line feed) whenever that is not empty.

#include "net/router.hpp"
#include "storage/storage.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tarvic::metrics {

std::string Render(const storage::Storage& store);

std::unique_ptr<net::Router> NewMetricsRoutes(std::shared_ptr<storage::Storage> store,
                                              std::function<std::string()> unready);

}  // namespace tarvic::metrics
