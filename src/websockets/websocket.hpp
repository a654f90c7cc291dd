#pragma once

// The client socket endpoint GET /app/{key}: the WebSocket handshake, the
// protocol's opening checks, registration with the application, the
// greeting, and the socket's messages until it ends.

#include "config/config.hpp"
#include "net/http.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace tarvic::websockets {

net::HandlerPtr NewWebsocket(std::shared_ptr<storage::Storage> store, config::Limits limits);

}  // namespace tarvic::websockets
