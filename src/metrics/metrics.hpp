#pragma once

// The metrics and readiness listener's routes: GET /metrics in Prometheus
// text format (the process_* families, then names prefixed tarvic_: the
// build, the applications' counts labelled by application, the HTTP API's
// requests and the webhooks' latency) and GET /ready: 200 "ready", or 503
// with the text `unready` returns (the reason, ending in a line feed)
// whenever that is not empty.

#include "app/store.hpp"
#include "http/router.hpp"
#include "metrics/requests.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tarvic::metrics {

// The applications' families.
std::string Render(const app::Storage& store);

// tarvic_build_info{version,revision} 1.
std::string RenderBuildInfo();

// tarvic_webhook_duration_seconds{outcome}.
void RenderWebhookDurations(std::string& out);

// `requests`: the HTTP API's meter, may be null. `more`: families of other
// parts (the cluster's), appended as they are; may be empty.
std::unique_ptr<http::Router> NewMetricsRoutes(std::shared_ptr<app::Storage> store,
                                              std::shared_ptr<const RequestMeter> requests,
                                              std::function<std::string()> unready,
                                              std::function<std::string()> more = {});

}  // namespace tarvic::metrics
