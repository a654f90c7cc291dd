#pragma once

// A channel's subscriptions, kept in a vector in the order the sockets
// joined (a leave moves the last one into the gap), with an index by socket
// ID. A fan-out walks the vector: no node to chase per subscriber.

#include "subscription/subscription.hpp"

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvic::channel {

class Subscribers {
 public:
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

  subscription::Subscription* Find(std::string_view socketID);
  const subscription::Subscription* Find(std::string_view socketID) const;
  // Adds the subscription of its connection, or replaces the one it has.
  void Put(subscription::Subscription s);
  // Takes out the subscription of `socketID`; false when there is none.
  bool Take(std::string_view socketID, subscription::Subscription& out);

 private:
  std::vector<subscription::Subscription> list_;
  // Keys view the connections' socket IDs, which live as long as their entries.
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace tarvic::channel
