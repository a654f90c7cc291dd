/*
 * Keeps a channel's entries packed in one vector, with two optional side structures: an index from
 * socket ID to position, and the connections listed per worker. Put and Take change them in step
 * with the vector. Lookups go through Position, which asks the index when there is one and scans
 * the vector otherwise.
 */
#include "core/subscribers.hpp"

#include <algorithm>

namespace tarvic::core {

std::size_t Subscribers::Position(std::string_view socketID) const {
  if (index_) {
    auto it = index_->find(socketID);
    return it == index_->end() ? list_.size() : it->second;
  }
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].Connection->SocketID == socketID) return i;
  }
  return list_.size();
}

Subscription* Subscribers::Find(std::string_view socketID) {
  std::size_t at = Position(socketID);
  return at == list_.size() ? nullptr : &list_[at];
}

const Subscription* Subscribers::Find(std::string_view socketID) const {
  std::size_t at = Position(socketID);
  return at == list_.size() ? nullptr : &list_[at];
}

void Subscribers::Grouped(Connection* c) {
  for (auto& group : *groups_) {
    if (group.worker == c->Worker()) {
      group.connections.push_back(c);
      return;
    }
  }
  groups_->push_back(Group{c->Worker(), {c}});
}

void Subscribers::Ungrouped(Connection* c) {
  for (auto& group : *groups_) {
    if (group.worker != c->Worker()) continue;
    auto& v = group.connections;
    auto it = std::find(v.begin(), v.end(), c);
    if (it != v.end()) {
      *it = v.back();
      v.pop_back();
    }
    return;
  }
}

void Subscribers::Put(Subscription s) {
  std::size_t at = Position(s.Connection->SocketID);
  if (at < list_.size()) {
    // The key is re-made: it views the socket ID of the entry's own connection.
    if (index_) index_->erase(list_[at].Connection->SocketID);
    // The groups hold plain pointers, so the old connection leaves its group while its entry still
    // keeps it alive.
    if (groups_ && list_[at].Connection != s.Connection) {
      Ungrouped(list_[at].Connection.get());
      Grouped(s.Connection.get());
    }
    list_[at] = std::move(s);
    if (index_) index_->emplace(list_[at].Connection->SocketID, at);
    return;
  }
  list_.push_back(std::move(s));
  if (groups_) Grouped(list_.back().Connection.get());
  if (index_) {
    index_->emplace(list_.back().Connection->SocketID, at);
  } else if (list_.size() > kSmall) {
    // Built when the ninth entry arrives, over the whole list, that entry included.
    index_ = std::make_unique<Index>();
    index_->reserve(list_.size() * 2);
    for (std::size_t i = 0; i < list_.size(); ++i) index_->emplace(list_[i].Connection->SocketID, i);
    if (!groups_) {
      groups_ = std::make_unique<std::vector<Group>>();
      for (const auto& entry : list_) Grouped(entry.Connection.get());
    }
  }
}

bool Subscribers::Take(std::string_view socketID, Subscription& out) {
  std::size_t at = Position(socketID);
  if (at == list_.size()) return false;
  // The key views the entry's socket ID, so it goes before the entry is moved out.
  if (index_) index_->erase(socketID);
  if (groups_) Ungrouped(list_[at].Connection.get());
  out = std::move(list_[at]);
  // The last entry fills the gap: of 5 entries, taking position 1 moves the one at 4 there, and
  // its index value must follow.
  if (at + 1 != list_.size()) {
    list_[at] = std::move(list_.back());
    if (index_) (*index_)[list_[at].Connection->SocketID] = at;
  }
  list_.pop_back();
  // Built at 9 entries but dropped at 4, so joins and leaves around one size do not rebuild it
  // each time.
  if (index_ && list_.size() <= kSmall / 2) index_.reset();
  if (list_.empty()) std::vector<Subscription>().swap(list_);  // an emptied channel gives its memory back
  return true;
}

}  // namespace tarvic::core
