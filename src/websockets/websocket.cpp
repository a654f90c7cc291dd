/*
 * Gives GET /app/{key} a not-implemented handler; the storage argument goes unused.
 */
#include "websockets/websocket.hpp"

#include "net/not_implemented.hpp"

namespace tarvic::websockets {

net::HandlerPtr NewWebsocket(std::shared_ptr<storage::Storage>) { return net::NotImplemented("GET /app/{key}"); }

}  // namespace tarvic::websockets
