/*
 * Records which user a socket is signed in as, and lets that identity decide its subscribes to the
 * user's own channel and to presence channels. handleSignin decodes the request, checks the
 * signature, reads the user data and only then hands the user to the application's signIns. The
 * two other functions keep nothing themselves: they look the user up there by socket ID, so they
 * have an effect of their own only after a signin went through.
 */
#include "endpoint/signin.hpp"

#include "core/channel.hpp"
#include "core/refusal.hpp"
#include "json/encode.hpp"
#include "protocol/signin.hpp"
#include "utils/user_channel.hpp"

#include <glog/logging.h>

namespace tarvic::endpoint {

boost::asio::awaitable<void> handleSignin(Context& context, const protocol::Envelope& envelope) {
  const std::shared_ptr<core::Connection>& connection = context.connection;
  protocol::Signin request;
  std::string error;
  if (!protocol::Decode(envelope, request, error)) {
    context.emitError(Refusal(error));
    co_return;
  }
  // Checked apart from the signature so that a badly formed auth is told as such. Only the colon
  // is looked for here.
  if (request.Auth.find(':') == std::string::npos) {
    context.emitError(Refusal("Invalid format: auth must have the format key:signature"));
    co_return;
  }
  // Built from this connection's own ID, so a signature made for one socket does not fit another.
  // For socket 12.34 and user data {"id":"7"} the text is 12.34::user::{"id":"7"}. The user data
  // goes in as received: encoding it again could change its bytes.
  if (!validateAuthKey(request.Auth, connection->SocketID.str() + "::user::" + request.UserData,
                       context.application)) {
    context.emitError(
        Refusal("Invalid signature: Expected HMAC SHA256 hex digest of SOCKET_ID::user::USER_DATA, keyed with the "
                "application's secret"));
    co_return;
  }
  protocol::UserData data;
  if (!protocol::DecodeUserData(request.UserData, data, error)) {
    context.emitError(Refusal(error));
    co_return;
  }
  // Without watchlist events the watchlist means nothing.
  const bool watching = context.application.Current()->WatchlistEvents;
  // The cut flag goes too, or the client would get a limit error for a list that is not used.
  if (!watching) {
    data.watchlist.clear();
    data.watchlistCut = false;
  }
  // Only the watchlist is moved out: data.watchlistCut is still read below.
  app::SignedInUser user{data.id, data.info, std::move(data.watchlist)};
  app::SignInOutcome outcome = context.application.signIns.SignIn(connection, user);
  if (outcome.refused) {
    context.emitError(Refusal("Signin refused: the connection is already associated with a different user id"));
    co_return;
  }
  LOG(INFO) << "socket " << connection->SocketID << " signed in as user " << user.id;
  connection->MarkAuthorized();  // a signed-in socket is past the authorization deadline
  // Queued before the watchlist error and before the announcement is awaited, so the client reads
  // its success first. A cut watchlist does not undo the signin.
  connection->Publish(core::FrameOf(protocol::EncodeSigninSuccess(request.UserData)));
  if (data.watchlistCut) {
    context.emitError(protocol::websocketError{protocol::kWatchlistLimitCode,
                                               std::string(protocol::kWatchlistLimitMessage)});
  }
  co_await context.application.signIns.AnnounceSignIn(connection, std::move(user), outcome);
}

void handleUserChannelSubscribe(Context& context, const std::string& channel) {
  auto user = context.application.signIns.SignedIn(context.connection->SocketID);
  // The whole channel name is compared, and a socket without a signin gets the same answer as one
  // signed in as somebody else.
  if (!user || utils::UserChannel(user->id) != channel) {
    core::Refuse({.what = core::Refused::subscription, .reason = core::Reason::notAllowed,
                  .appID = context.application.AppID, .socketID = context.connection->SocketID, .channel = channel});
    context.emitError(Refusal("Subscription to " + channel + " refused: the socket is not signed in as that user"));
    return;
  }
  context.connection->Publish(core::FrameOf(protocol::Encode(protocol::NewSubscriptionSucceeded(channel, "{}"))));
}

void SignedInPresence(const Context& context, const std::string& channel, std::string& channelData,
                      std::string& toSign) {
  auto user = context.application.signIns.SignedIn(context.connection->SocketID);
  if (!user) return;
  // The ID is encoded as a JSON string, while the info is JSON text already and goes in as it is:
  // ID 7 with info {"name":"A"} gives {"user_id":"7","user_info":{"name":"A"}}.
  auto member = [&] {
    std::string out = "{\"user_id\":";
    json::AppendString(out, user->id);
    if (!user->info.empty()) out += ",\"user_info\":" + user->info;
    out.push_back('}');
    return out;
  };
  if (channelData.empty()) {
    toSign = context.connection->SocketID.str() + ":" + channel;
    channelData = member();
    return;
  }
  // Signed as sent; only the member's info is taken from the signin.
  core::ChannelData decoded;
  std::string error;
  // Data that does not decode, names another user or brings its own user_info passes through
  // unchanged.
  if (core::DecodeChannelData(channelData, decoded, error) && decoded.userID == user->id &&
      decoded.userInfo == "null" && !user->info.empty()) {
    channelData = member();
  }
}

}  // namespace tarvic::endpoint
