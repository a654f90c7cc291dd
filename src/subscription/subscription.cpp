/*
 * Builds a membership from a connection and its data, leaving the ID empty.
 */
#include "subscription/subscription.hpp"

namespace tarvic::subscription {

Subscription New(std::shared_ptr<connection::Connection> connection, std::string data) {
  return Subscription{std::move(connection), {}, std::move(data)};
}

}  // namespace tarvic::subscription
