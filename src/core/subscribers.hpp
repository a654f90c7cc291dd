#pragma once

// A channel's subscriptions, kept in a vector in the order the sockets
// joined (a leave moves the last one into the gap). A fan-out walks the
// vector: no node to chase per subscriber. Past a few entries an index by
// socket ID finds one, and the connections are grouped by worker, so that a
// fan-out can hand each worker its share once; a small channel (most are:
// a user's own) is searched and pays for neither.

#include "core/subscription.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvic::core {

class Subscribers {
 public:
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

  Subscription* Find(std::string_view socketID);
  const Subscription* Find(std::string_view socketID) const;
  // Adds the subscription of its connection, or replaces the one it has.
  void Put(Subscription s);
  // Takes out the subscription of `socketID`; false when there is none.
  bool Take(std::string_view socketID, Subscription& out);

  struct Group {
    WakeQueue* worker;
    std::vector<Connection*> connections;  // held by the entries
  };
  // The connections by worker: none until the channel first grows past a
  // few entries, then kept while the channel lives.
  const std::vector<Group>* Groups() const { return groups_.get(); }

 private:
  using Index = std::unordered_map<std::string_view, std::size_t>;
  std::size_t Position(std::string_view socketID) const;  // size() when absent

  std::vector<Subscription> list_;
  // Keys view the connections' socket IDs, which live as long as their
  // entries. Only while the list is longer than kSmall.
  std::unique_ptr<Index> index_;
  std::unique_ptr<std::vector<Group>> groups_;
  static constexpr std::size_t kSmall = 8;

  void Grouped(Connection* c);
  void Ungrouped(Connection* c);
};

}  // namespace tarvic::core
