/*
 * Builds the router for websocket connections and the HTTP API, with all handlers sharing one
 * store. The disabled check and authentication are registered on the /apps/{app_id} branch alone,
 * so /app/{key} does not get them.
 */
#include "server/routes.hpp"

#include "api/handlers.hpp"
#include "endpoint/websocket.hpp"
#include "http/serve.hpp"

namespace tarvic::server {

RouteTable NewRouteTable(std::shared_ptr<app::Storage> store, const config::Limits& limits) {
  auto root = std::make_unique<http::Router>();
  root->Use(http::Recovery());
  root->Handle("GET", "/app/{key}", endpoint::NewWebsocket(store, limits));
  http::Router& api = root->PathPrefix("/apps/{app_id}");
  api.Use(api::CheckAppDisabled(store));
  api.Use(api::Authentication(store, limits.MaxBodyBytes));
  api.Handle("POST", "/events", api::NewPostEvents(store, limits.MaxChannelNameBytes));
  api.Handle("POST", "/batch_events", api::NewPostBatchEvents(store, limits.MaxChannelNameBytes));
  api.Handle("GET", "/channels", api::NewGetChannels(store));
  api.Handle("GET", "/channels/{channel_name}", api::NewGetChannel(store));
  api.Handle("GET", "/channels/{channel_name}/users", api::NewGetChannelUsers(store));
  api.Handle("POST", "/users/{user_id}/terminate_connections", api::NewTerminateUserConnections(store));
  // Takes the branch's routes once the last of them is registered. A new API route belongs above
  // this line, and any route above Compile.
  auto requests = std::make_shared<metrics::RequestMeter>(api.Routes());
  api.Measure(requests);
  root->Compile();
  // Registered under no path; the caller receives the handler itself. It is given the body limit
  // directly, which the routed handlers leave to Authentication.
  auto consolePublish = api::NewUnsignedPostEvents(store, limits.MaxBodyBytes, limits.MaxChannelNameBytes);
  return RouteTable{std::move(root), std::move(requests), std::move(consolePublish)};
}

}  // namespace tarvic::server
