/*
 * Builds one router in which a websocket path and an HTTP API under an app prefix share the same
 * store.
 */
#include "routes.hpp"

#include "api/handlers.hpp"
#include "net/serve.hpp"
#include "websockets/websocket.hpp"

namespace tarvic {

std::unique_ptr<net::Router> NewRouteTable(std::shared_ptr<storage::Storage> store, const config::Limits& limits) {
  auto root = std::make_unique<net::Router>();
  root->Use(net::Recovery());
  root->Handle("GET", "/app/{key}", websockets::NewWebsocket(store, limits));
  net::Router& api = root->PathPrefix("/apps/{app_id}");
  api.Use(api::CheckAppDisabled(store));
  api.Use(api::Authentication(store, limits.MaxBodyBytes));
  api.Handle("POST", "/events", api::NewPostEvents(store));
  api.Handle("GET", "/channels", api::NewGetChannels(store));
  api.Handle("GET", "/channels/{channel_name}", api::NewGetChannel(store));
  api.Handle("GET", "/channels/{channel_name}/users", api::NewGetChannelUsers(store));
  // Stays after the last Use and Handle call, including those made through `api`, which is a
  // reference obtained from this router.
  root->Compile();
  return root;
}

}  // namespace tarvic
