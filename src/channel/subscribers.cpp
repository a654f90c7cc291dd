/*
 * Keeps subscriptions dense in a vector, with an index from socket ID to position that Put and
 * Take change together. Keys view the ID inside the entry's own connection, so a key is erased
 * before its entry is replaced or taken.
 */
#include "channel/subscribers.hpp"

namespace tarvic::channel {

subscription::Subscription* Subscribers::Find(std::string_view socketID) {
  auto it = index_.find(socketID);
  return it == index_.end() ? nullptr : &list_[it->second];
}

const subscription::Subscription* Subscribers::Find(std::string_view socketID) const {
  auto it = index_.find(socketID);
  return it == index_.end() ? nullptr : &list_[it->second];
}

void Subscribers::Put(subscription::Subscription s) {
  auto it = index_.find(s.Connection->SocketID);
  if (it == index_.end()) {
    list_.push_back(std::move(s));
    index_.emplace(list_.back().Connection->SocketID, list_.size() - 1);
    return;
  }
  // The key is re-made: it views the socket ID of the entry's own connection.
  std::size_t at = it->second;
  index_.erase(it);
  list_[at] = std::move(s);
  index_.emplace(list_[at].Connection->SocketID, at);
}

bool Subscribers::Take(std::string_view socketID, subscription::Subscription& out) {
  auto it = index_.find(socketID);
  if (it == index_.end()) return false;
  std::size_t at = it->second;
  index_.erase(it);
  out = std::move(list_[at]);
  // The last entry fills the gap: taking position 1 of 4 moves entry 3 there, points its index at
  // 1 and drops slot 3. Taking the last entry needs no move.
  if (at + 1 != list_.size()) {
    list_[at] = std::move(list_.back());
    index_[list_[at].Connection->SocketID] = at;
  }
  list_.pop_back();
  if (list_.empty()) {
    // An emptied channel gives its memory back.
    std::vector<subscription::Subscription>().swap(list_);
    index_ = {};
  }
  return true;
}

}  // namespace tarvic::channel
