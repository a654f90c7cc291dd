#pragma once

// The metrics and readiness listener's routes: GET /metrics in Prometheus
// text format (the process_* families, then names prefixed tarvic_: the
// build, the applications' counts labelled by application, the HTTP API's
// requests, the webhooks' latency and the workers' loop lag) and GET /ready: 200 "ready", or 503
// with the text `unready` returns (the reason, ending in a line feed)
// whenever that is not empty.

#include "app/store.hpp"
#include "http/router.hpp"
#include "metrics/requests.hpp"
#include "metrics/worker_lag.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tarvic::metrics {

// The applications' families.
std::string Render(const app::Storage& store);

// What the listener's routes read.
struct Sources {
  std::shared_ptr<app::Storage> store;
  std::shared_ptr<const RequestMeter> apiRequests;  // may be null
  std::shared_ptr<const WorkerLag> workerLag;       // may be null
  // The events API's publish, for the console's test event; may be null.
  http::HandlerPtr publish;
  std::string version, revision;                    // of the build, for tarvic_build_info
  // Why the node is not ready, one line per reason; empty when it is.
  std::function<std::string()> unready;
  // Families of other parts (the cluster's), appended as they are; may be empty.
  std::function<std::string()> more;
};

std::unique_ptr<http::Router> NewMetricsRoutes(Sources sources);

}  // namespace tarvic::metrics
