#pragma once

// The client socket endpoint GET /app/{key}: the WebSocket handshake, the
// protocol's opening checks, registration with the application, the
// greeting, and the socket's messages until it ends.

#include "app/store.hpp"
#include "config/config.hpp"
#include "http/http.hpp"

#include <memory>

namespace tarvic::endpoint {

http::HandlerPtr NewWebsocket(std::shared_ptr<app::Storage> store, config::Limits limits);

}  // namespace tarvic::endpoint
