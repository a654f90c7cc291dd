/*
 * Turns channel happenings into webhooks: each method builds its hook with the matching maker and
 * awaits SendHook, so it ends when SendHook does. The methods keep no state of their own.
 */
#include "app/app.hpp"
#include "webhooks/webhooks.hpp"

namespace tarvic::app {

// An awaitable starts only when it is awaited or spawned, and the hook is built then. The text
// behind the string_view must live until that point.
boost::asio::awaitable<void> Application::TriggerChannelOccupiedHook(std::string_view channel) {
  co_await SendHook(webhooks::newChannelOcuppiedHook(channel));
}

boost::asio::awaitable<void> Application::TriggerChannelVacatedHook(std::string_view channel) {
  co_await SendHook(webhooks::newChannelVacatedHook(channel));
}

boost::asio::awaitable<void> Application::TriggerMemberAddedHook(std::string_view channel,
                                                                 std::string_view userID) {
  co_await SendHook(webhooks::newMemberAddedHook(channel, userID));
}

boost::asio::awaitable<void> Application::TriggerMemberRemovedHook(std::string_view channel,
                                                                   std::string_view userID) {
  co_await SendHook(webhooks::newMemberRemovedHook(channel, userID));
}

boost::asio::awaitable<void> Application::TriggerCacheMissHook(std::string_view channel) {
  co_await SendHook(webhooks::newCacheMissHook(channel));
}

boost::asio::awaitable<void> Application::TriggerClientEventHook(const core::Channel& channel,
                                                                 const core::Subscription& subscription,
                                                                 const std::string& event,
                                                                 const boost::json::value* data) {
  // The sender's user ID is named on presence channels only.
  std::string_view userID = channel.IsPresence() ? std::string_view(subscription.ID()) : std::string_view();
  // data goes on as the pointer it came as, so the caller's value must last until the hook is
  // built.
  co_await SendHook(webhooks::newClientHook(channel.ID, event, data, subscription.Connection->SocketID, userID));
}

}  // namespace tarvic::app
