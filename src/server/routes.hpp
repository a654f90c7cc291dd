#pragma once

// The route table of both listeners, built once over the store.

#include "app/store.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "metrics/requests.hpp"

#include <memory>

namespace tarvic::server {

struct RouteTable {
  std::unique_ptr<http::Router> router;
  // What the HTTP API under /apps/{app_id} serves, for the metrics listener.
  std::shared_ptr<metrics::RequestMeter> apiRequests;
  // The events API's publish, unsigned, for the debug console's test event.
  http::HandlerPtr consolePublish;
};

RouteTable NewRouteTable(std::shared_ptr<app::Storage> store, const config::Limits& limits);

}  // namespace tarvic::server
