#include "endpoint/handlers.hpp"

#include "core/refusal.hpp"
#include "endpoint/signin.hpp"
#include "feed/feed.hpp"
#include "protocol/events.hpp"
#include "utils/user_channel.hpp"
#include "utils/utils.hpp"

#include <glog/logging.h>

#include <chrono>

namespace tarvic::endpoint {

namespace {

// What the client must have signed: socket ID and channel name, and the
// channel data on presence channels or whenever some was sent.
std::string ToSign(std::string_view socketID, const std::string& channel, const std::string& channelData) {
  std::string out = std::string(socketID) + ":" + channel;
  if (utils::IsPresenceChannel(channel) || !channelData.empty()) out += ":" + channelData;
  return out;
}

// Whole seconds of the steady clock, for the client event rate.
std::uint32_t SteadySecond() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Refuses a socket's request: counted and noted as a refusal, and the
// socket told.
void Refuse(Context& context, core::Refused what, core::Reason reason, std::string_view channel,
            const protocol::websocketError& told) {
  core::Refuse({.what = what, .reason = reason, .appID = context.application.AppID,
                .socketID = context.connection->SocketID, .channel = channel});
  context.emitError(told);
}

void RefuseSubscription(Context& context, core::Reason reason, std::string_view channel, std::string told) {
  Refuse(context, core::Refused::subscription, reason, channel, Refusal(std::move(told)));
}

void RefuseClientEvent(Context& context, core::Reason reason, std::string_view channel,
                       const protocol::websocketError& told) {
  Refuse(context, core::Refused::clientEvent, reason, channel, told);
}

}  // namespace

protocol::websocketError Refusal(std::string message) { return protocol::websocketError{0, std::move(message)}; }

bool validateAuthKey(std::string_view givenAuthKey, const std::string& toSign, const app::Application& application) {
  const auto settings = application.Current();
  std::string expected = settings->Key + ":" + utils::HashMAC(toSign, settings->Secret);
  return utils::ConstantTimeEquals(givenAuthKey, expected);
}

boost::asio::awaitable<void> handleSubscribe(Context& context, const protocol::Subscribe& request) {
  core::Connection& connection = *context.connection;
  std::string name(utils::TrimSpace(request.Data.Channel));
  if (utils::IsUserChannel(name)) {
    handleUserChannelSubscribe(context, name);
    co_return;
  }
  if (name.size() > context.limits.MaxChannelNameBytes || !utils::IsChannelNameValid(name)) {
    RefuseSubscription(context, core::Reason::invalidName, name, "This channel name is not valid");
    co_return;
  }
  if (connection.JoinedCount() >= context.limits.MaxChannelsPerSocket && !connection.HasJoined(name)) {
    RefuseSubscription(context, core::Reason::limit, name,
                       "Subscription to " + name + " refused: a socket may join at most " +
                           std::to_string(context.limits.MaxChannelsPerSocket) + " channels");
    co_return;
  }
  std::string channelData = request.Data.ChannelData;
  std::string toSign = ToSign(connection.SocketID, name, channelData);
  if (utils::IsPresenceChannel(name)) SignedInPresence(context, name, channelData, toSign);
  if (utils::IsPresenceChannel(name) || utils::IsPrivateChannel(name)) {
    if (!validateAuthKey(request.Data.Auth, toSign, context.application)) {
      RefuseSubscription(context, core::Reason::badSignature, name,
                         "Auth value for subscription to " + name + " is invalid");
      co_return;
    }
  }
  auto channel = context.application.FindOrCreateChannelByChannelID(name);
  LOG(INFO) << request.Data.ChannelData;
  std::string failed =
      co_await context.application.Subscribe(std::move(channel), context.connection, std::move(channelData));
  if (!failed.empty()) context.emitError(protocol::reconnectImmediately);
}

boost::asio::awaitable<void> handleUnsubscribe(Context& context, const protocol::Unsubscribe& request) {
  // A signed-in socket stays in its user's channel until it ends.
  if (utils::IsUserChannel(request.Data.Channel)) co_return;
  std::string error;
  auto channel = context.application.FindChannelByChannelID(request.Data.Channel, error);
  if (!channel) {
    context.emitError(Refusal("Could not find a channel with the id " + request.Data.Channel));
    co_return;
  }
  std::string failed = co_await context.application.Unsubscribe(std::move(channel), context.connection);
  if (!failed.empty()) context.emitError(protocol::reconnectImmediately);
}

bool refuseClientEvent(Context& context) {
  if (context.application.Current()->UserEvents) return false;
  RefuseClientEvent(context, core::Reason::disabled, {},
                    Refusal("To send client events, you must enable this feature in the Settings."));
  return true;
}

boost::asio::awaitable<void> handleClientEvent(Context& context, const protocol::Raw& event) {
  // Past the application's rate the event is dropped and the socket told;
  // it stays open, and the next second's events pass again.
  const unsigned perSecond = context.application.Current()->Limits.ClientEventsPerSecond;
  if (perSecond > 0 && !context.connection->AllowClientEvent(perSecond, SteadySecond())) {
    RefuseClientEvent(context, core::Reason::limit, event.Channel, protocol::clientEventRateLimited);
    co_return;
  }
  std::string error;
  auto channel = context.application.FindChannelByChannelID(event.Channel, error);
  if (!channel) {
    RefuseClientEvent(context, core::Reason::notSubscribed, event.Channel,
                      Refusal("Could not find a channel with the id " + event.Channel));
    co_return;
  }
  if (!channel->IsPresenceOrPrivate()) {
    RefuseClientEvent(context, core::Reason::notAllowed, event.Channel,
                      Refusal("Client event rejected - only supported on private and presence channels"));
    co_return;
  }
  // Subscribers read an encrypted channel's events only as ciphertext under
  // the channel's key, which the server never holds, and pusher-js sends no
  // client events there: any that arrives is refused, not relayed.
  if (channel->IsEncrypted()) {
    RefuseClientEvent(context, core::Reason::notAllowed, event.Channel,
                      Refusal("Client events are not supported on encrypted channels"));
    co_return;
  }
  // Only the socket's own messages, handled one at a time, change its
  // subscription: the one found here is the sender's while the event goes out.
  auto sender = channel->Find(context.connection->SocketID);
  if (!sender) {
    RefuseClientEvent(context, core::Reason::notSubscribed, event.Channel,
                      Refusal("Client event rejected - you are not subscribed to " + event.Channel));
    co_return;
  }
  // Noted before it goes out: its webhook follows it in the console.
  if (feed::Watching())
    feed::Note({.kind = feed::Kind::clientEvent, .appID = context.application.AppID,
                .socketID = context.connection->SocketID, .channel = event.Channel, .event = event.Event,
                .data = event.Data});
  std::string failed =
      co_await context.application.PublishClientEvent(std::move(channel), event, std::move(*sender));
  if (!failed.empty()) {
    LOG(ERROR) << failed;
    context.emitError(protocol::reconnectImmediately);
  }
}

}  // namespace tarvic::endpoint
