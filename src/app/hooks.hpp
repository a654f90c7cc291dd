#pragma once

// How an application's webhooks go out: one call for each kind of event,
// each sent at once and awaited (the default), into the outbox's batches,
// or retried, as the application's destination says when it is sent.

#include "core/channel.hpp"
#include "core/subscription.hpp"
#include "webhooks/outbox.hpp"
#include "webhooks/webhooks.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvic::app {

class Hooks {
 public:
  explicit Hooks(webhooks::Outbox::Current current);
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  boost::asio::awaitable<void> ChannelOccupied(std::string_view channel);
  boost::asio::awaitable<void> ChannelVacated(std::string_view channel);
  boost::asio::awaitable<void> MemberAdded(std::string_view channel, std::string_view userID);
  boost::asio::awaitable<void> MemberRemoved(std::string_view channel, std::string_view userID);
  boost::asio::awaitable<void> CacheMiss(std::string_view channel);
  // A client event of `sender`, which a presence channel's webhook names.
  boost::asio::awaitable<void> ClientEvent(const core::Channel& channel, const core::Subscription& sender,
                                           const std::string& event, const boost::json::value* data);
  // Without webhooks: nothing, not even the log line of a disabled one.
  boost::asio::awaitable<void> SubscriptionCount(std::string channel, std::size_t count);

  // Posts the batches now (a shutdown).
  void Flush() { outbox_.Flush(); }
  // Events batched, or waiting for a retry.
  std::size_t Pending() const { return outbox_.Pending(); }

 private:
  boost::asio::awaitable<void> Send(webhooks::hookEvent event);

  webhooks::Outbox::Current current_;
  webhooks::Outbox outbox_;
};

}  // namespace tarvic::app
