#pragma once

// The socket's side of user authentication: "pusher:signin", the
// subscribe that pusher-js sends for "#server-to-user-<id>" after it, and
// presence subscribes of a signed-in socket.

#include "endpoint/handlers.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarvic::endpoint {

// Checks the signature (key ":" HMAC of socket ID "::user::" user_data) and
// signs the socket in; every refusal is a "pusher:error" with code null,
// and the socket stays.
boost::asio::awaitable<void> handleSignin(Context& context, const protocol::Envelope& envelope);

// A subscribe to a user's own channel: only a socket signed in as that user
// is answered with subscription_succeeded (it is subscribed since its signin).
void handleUserChannelSubscribe(Context& context, const std::string& channel);

// A presence subscribe of a signed-in socket: without channel data the
// member is the signed-in user and `toSign` is "socket:channel", as the
// application signs it then; channel data naming the signed-in user without
// user_info gets the signin's. Changes nothing for a socket not signed in.
void SignedInPresence(const Context& context, const std::string& channel, std::string& channelData,
                      std::string& toSign);

}  // namespace tarvic::endpoint
