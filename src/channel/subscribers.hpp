#pragma once

// A channel's subscriptions, kept in a vector in the order the sockets
// joined (a leave moves the last one into the gap). A fan-out walks the
// vector: no node to chase per subscriber. Past a few entries an index by
// socket ID finds one; a small channel (most are: a user's own) is searched
// and pays for no index.

#include "subscription/subscription.hpp"

#include <cstddef>
#include <memory>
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
  using Index = std::unordered_map<std::string_view, std::size_t>;
  std::size_t Position(std::string_view socketID) const;  // size() when absent

  std::vector<subscription::Subscription> list_;
  // Keys view the connections' socket IDs, which live as long as their
  // entries. Only while the list is longer than kSmall.
  std::unique_ptr<Index> index_;
  static constexpr std::size_t kSmall = 8;
};

}  // namespace tarvic::channel
