#pragma once

// The client socket endpoint GET /app/{key}.

#include "net/http.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace tarvic::websockets {

net::HandlerPtr NewWebsocket(std::shared_ptr<storage::Storage> store);

}  // namespace tarvic::websockets
