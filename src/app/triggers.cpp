#include "app/app.hpp"
#include "app/webhooks.hpp"

namespace tarvic::app {

boost::asio::awaitable<void> Application::TriggerChannelOccupiedHook(const channel::Channel& channel) {
  co_await DeliverHook(webhooks_, newChannelOcuppiedHook(channel.ID));
}

boost::asio::awaitable<void> Application::TriggerChannelVacatedHook(const channel::Channel& channel) {
  co_await DeliverHook(webhooks_, newChannelVacatedHook(channel.ID));
}

boost::asio::awaitable<void> Application::TriggerMemberAddedHook(const channel::Channel& channel,
                                                                 const subscription::Subscription& subscription) {
  co_await DeliverHook(webhooks_, newMemberAddedHook(channel.ID, subscription.ID()));
}

boost::asio::awaitable<void> Application::TriggerMemberRemovedHook(const channel::Channel& channel,
                                                                   const subscription::Subscription& subscription) {
  co_await DeliverHook(webhooks_, newMemberRemovedHook(channel.ID, subscription.ID()));
}

boost::asio::awaitable<void> Application::TriggerClientEventHook(const channel::Channel& channel,
                                                                 const subscription::Subscription& subscription,
                                                                 const std::string& event,
                                                                 const boost::json::value* data) {
  // The sender's user ID is named on presence channels only.
  std::string_view userID = channel.IsPresence() ? std::string_view(subscription.ID()) : std::string_view();
  co_await DeliverHook(webhooks_, newClientHook(channel.ID, event, data, subscription.Connection->SocketID, userID));
}

}  // namespace tarvic::app
