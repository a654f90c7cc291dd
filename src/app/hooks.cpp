/*
 * Builds the hook for each kind of event and passes it to Send, which picks the way out from the
 * destination as it stands at that moment. A batched event is only queued, while the other two
 * ways are awaited by the caller.
 */
#include "app/hooks.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tarvic::app {

namespace asio = boost::asio;

// Copied first, then moved: this relies on current_ being declared before outbox_.
Hooks::Hooks(webhooks::Outbox::Current current) : current_(current), outbox_(std::move(current)) {}

asio::awaitable<void> Hooks::Send(webhooks::hookEvent event) {
  auto destination = current_();
  // Batching wins when retry is set too. A disabled destination reaches the last branch whatever
  // its other flags say.
  if (destination->enabled && destination->batch) {
    outbox_.Add(co_await asio::this_coro::executor, std::move(event));
  } else if (destination->enabled && destination->retry) {
    co_await outbox_.Send(std::move(event));
  } else {
    co_await webhooks::DeliverHook(*destination, std::move(event));
  }
}

// An awaitable starts only when awaited and the hook is built then, so the viewed text must live
// until that point.
asio::awaitable<void> Hooks::ChannelOccupied(std::string_view channel) {
  co_await Send(webhooks::newChannelOcuppiedHook(channel));
}

asio::awaitable<void> Hooks::ChannelVacated(std::string_view channel) {
  co_await Send(webhooks::newChannelVacatedHook(channel));
}

asio::awaitable<void> Hooks::MemberAdded(std::string_view channel, std::string_view userID) {
  co_await Send(webhooks::newMemberAddedHook(channel, userID));
}

asio::awaitable<void> Hooks::MemberRemoved(std::string_view channel, std::string_view userID) {
  co_await Send(webhooks::newMemberRemovedHook(channel, userID));
}

asio::awaitable<void> Hooks::CacheMiss(std::string_view channel) {
  co_await Send(webhooks::newCacheMissHook(channel));
}

asio::awaitable<void> Hooks::ClientEvent(const core::Channel& channel, const core::Subscription& sender,
                                         const std::string& event, const boost::json::value* data) {
  // The sender's user ID is named on presence channels only.
  std::string_view userID = channel.IsPresence() ? std::string_view(sender.ID()) : std::string_view();
  co_await Send(webhooks::newClientHook(channel.ID, event, data, sender.Connection->SocketID, userID));
}

asio::awaitable<void> Hooks::SubscriptionCount(std::string channel, std::size_t count) {
  // Send would still hand the event to DeliverHook for a disabled destination, so the check comes
  // before it.
  if (!current_()->enabled) co_return;
  co_await Send(webhooks::newSubscriptionCountHook(channel, count));
}

}  // namespace tarvic::app
