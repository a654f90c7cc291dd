#pragma once

// One socket's membership of one channel.

#include "core/connection.hpp"

#include <memory>
#include <string>

namespace tarvic::core {

struct Subscription {
  std::shared_ptr<core::Connection> Connection;

  // Presence: the member's user ID and user info as JSON text; elsewhere no
  // ID, and the channel data as sent. Empty for most subscriptions.
  const std::string& ID() const;
  const std::string& Data() const;

  struct Details {
    std::string ID;
    std::string Data;
  };
  // Shared by the copies of a subscription; none when both are empty.
  std::shared_ptr<const Details> details;
};

Subscription NewSubscription(std::shared_ptr<core::Connection> connection, std::string id, std::string data);

}  // namespace tarvic::core
