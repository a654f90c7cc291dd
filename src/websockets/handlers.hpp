#pragma once

// The request handlers of a socket's messages: subscribe, unsubscribe and
// client events. Each gets the whole message as read and decodes it itself.

#include "app/app.hpp"
#include "config/config.hpp"
#include "connection/connection.hpp"
#include "websockets/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace tarvic::websockets {

// What a handler knows of the socket whose message it handles.
struct Context {
  app::Application& application;
  connection::Connection& connection;
  std::string_view socketID;
  // The bounds of what one socket may hold.
  const config::Limits& limits;
  // Sends a "pusher:error" to the socket, through its connection.
  std::function<void(const websocketError&)> emitError;
};

// True when `givenAuthKey` is the application's key, ":", and the HMAC of
// `toSign` under its secret; compared in constant time.
bool validateAuthKey(std::string_view givenAuthKey, const std::string& toSign, const app::Application& application);

boost::asio::awaitable<void> handleSubscribe(Context& context, const std::string& message);
boost::asio::awaitable<void> handleUnsubscribe(Context& context, const std::string& message);
boost::asio::awaitable<void> handleClientEvent(Context& context, const std::string& message);

}  // namespace tarvic::websockets
