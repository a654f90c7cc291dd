#include "websockets/handlers.hpp"

namespace tarvic::websockets {

// Channels are not served yet: every channel request is asked to reconnect.

boost::asio::awaitable<void> handleSubscribe(Context& context, const std::string&) {
  context.emitError(reconnectImmediately);
  co_return;
}

boost::asio::awaitable<void> handleUnsubscribe(Context& context, const std::string&) {
  context.emitError(reconnectImmediately);
  co_return;
}

boost::asio::awaitable<void> handleClientEvent(Context& context, const std::string&) {
  context.emitError(reconnectImmediately);
  co_return;
}

}  // namespace tarvic::websockets
