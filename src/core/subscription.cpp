/*
 * Builds subscriptions that allocate a details block only for a non-empty ID or data, and reads a
 * missing block as empty strings.
 */
#include "core/subscription.hpp"

namespace tarvic::core {

namespace {
// Static, so that the accessors can return a reference when there are no details.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}
}  // namespace

const std::string& Subscription::ID() const { return details ? details->ID : Empty(); }
const std::string& Subscription::Data() const { return details ? details->Data : Empty(); }

Subscription NewSubscription(std::shared_ptr<Connection> connection, std::string id, std::string data) {
  Subscription s;
  s.Connection = std::move(connection);
  if (!id.empty() || !data.empty()) {
    s.details = std::make_shared<const Subscription::Details>(Subscription::Details{std::move(id), std::move(data)});
  }
  return s;
}

}  // namespace tarvic::core
