#pragma once

// The request handlers of a socket's messages: subscribe, unsubscribe and
// client events. The socket's dispatcher reads each message once and hands
// the handler its decoded record.

#include "app/app.hpp"
#include "config/config.hpp"
#include "core/connection.hpp"
#include "protocol/errors.hpp"
#include "protocol/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tarvic::endpoint {

// What a handler knows of the socket whose message it handles.
struct Context {
  app::Application& application;
  // The socket's own connection, as the socket holds it: the one that
  // subscribes, leaves and is left out of its own client events.
  const std::shared_ptr<core::Connection>& connection;
  // The bounds of what one socket may hold.
  const config::Limits& limits;
  // Sends a "pusher:error" to the socket, through its connection.
  std::function<void(const protocol::websocketError&)> emitError;
};

// A refusal of a request whose socket stays open: a pusher:error with code
// null and `message`.
protocol::websocketError Refusal(std::string message);

// True when `givenAuthKey` is the application's key, ":", and the HMAC of
// `toSign` under its secret; compared in constant time.
bool validateAuthKey(std::string_view givenAuthKey, const std::string& toSign, const app::Application& application);

boost::asio::awaitable<void> handleSubscribe(Context& context, const protocol::Subscribe& request);
boost::asio::awaitable<void> handleUnsubscribe(Context& context, const protocol::Unsubscribe& request);

// An application that takes no client events refuses them whatever their
// body, before the body is read: true when the event was refused so.
bool refuseClientEvent(Context& context);
// A client event of an application that takes them.
boost::asio::awaitable<void> handleClientEvent(Context& context, const protocol::Raw& event);

}  // namespace tarvic::endpoint
