#pragma once

// One socket's membership of one channel.

#include "connection/connection.hpp"

#include <memory>
#include <string>

namespace tarvic::subscription {

struct Subscription {
  std::shared_ptr<connection::Connection> Connection;
  std::string ID;    // presence: the member's user ID; empty elsewhere
  std::string Data;  // presence: the member's user info as JSON text; elsewhere the channel data as sent
};

Subscription New(std::shared_ptr<connection::Connection> connection, std::string data);

}  // namespace tarvic::subscription
