/*
 * Keeps three maps under one mutex: the signed-in sockets, the number of sockets per user and the
 * sockets watching each ID. Each public method holds the lock for its whole work on the maps, so
 * they change together; the private ones expect it held. Results are copies, so callers act on the
 * connections with the lock released.
 */
#include "app/users.hpp"

#include <algorithm>

namespace tarvic::app {

void Users::WatchLocked(const std::string& socketID, const std::vector<std::string>& ids) {
  for (const auto& id : ids) watchers_[id].push_back(socketID);
}

void Users::UnwatchLocked(const std::string& socketID, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto it = watchers_.find(id);
    if (it == watchers_.end()) continue;
    std::erase(it->second, socketID);
    if (it->second.empty()) watchers_.erase(it);
  }
}

SignInOutcome Users::SignIn(const std::shared_ptr<core::Connection>& connection, SignedInUser user) {
  SignInOutcome outcome;
  const std::string socketID = connection->SocketID.str();
  std::lock_guard hold(lock_);
  auto it = bySocket_.find(socketID);
  if (it != bySocket_.end()) {
    if (it->second.user.id != user.id) {
      outcome.refused = true;
      return outcome;
    }
    outcome.again = true;
    // The old list goes out first: UnwatchLocked erases each occurrence of the socket, so the
    // other order would lose the IDs that are in both lists.
    UnwatchLocked(socketID, it->second.user.watchlist);
    WatchLocked(socketID, user.watchlist);
    it->second.user = std::move(user);
    return outcome;
  }
  // A user's first socket makes the count 1 and sets first; a second makes it 2 and does not.
  // SignOut goes from 2 to 1, then to 0, where it drops the entry and sets last.
  outcome.first = ++socketsOfUser_[user.id] == 1;
  WatchLocked(socketID, user.watchlist);
  // user is moved last, as the lines above still read it.
  bySocket_.emplace(socketID, Entry{std::move(user), connection});
  return outcome;
}

SignOutOutcome Users::SignOut(std::string_view socketID) {
  SignOutOutcome outcome;
  std::lock_guard hold(lock_);
  auto it = bySocket_.find(std::string(socketID));
  if (it == bySocket_.end()) return outcome;
  outcome.found = true;
  outcome.id = it->second.user.id;
  UnwatchLocked(it->first, it->second.user.watchlist);
  // Erased only now, since the call above still uses the entry's key and watchlist.
  bySocket_.erase(it);
  auto count = socketsOfUser_.find(outcome.id);
  if (count != socketsOfUser_.end() && --count->second == 0) {
    socketsOfUser_.erase(count);
    outcome.last = true;
  }
  return outcome;
}

std::optional<SignedInUser> Users::Find(std::string_view socketID) const {
  std::lock_guard hold(lock_);
  auto it = bySocket_.find(std::string(socketID));
  if (it == bySocket_.end()) return std::nullopt;
  return it->second.user;
}

std::vector<std::shared_ptr<core::Connection>> Users::WatchersOf(std::string_view userID) const {
  std::vector<std::shared_ptr<core::Connection>> out;
  std::lock_guard hold(lock_);
  auto it = watchers_.find(std::string(userID));
  if (it == watchers_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& socketID : it->second) {
    auto entry = bySocket_.find(socketID);
    if (entry != bySocket_.end()) out.push_back(entry->second.connection);
  }
  return out;
}

std::vector<std::string> Users::OnlineAmong(const std::vector<std::string>& ids) const {
  std::vector<std::string> out;
  std::lock_guard hold(lock_);
  for (const auto& id : ids) {
    // A count of 0 is not kept, so having an entry means being online here.
    if (socketsOfUser_.count(id)) out.push_back(id);
  }
  return out;
}

std::vector<std::pair<std::string, std::size_t>> Users::Counts() const {
  std::lock_guard hold(lock_);
  return {socketsOfUser_.begin(), socketsOfUser_.end()};
}

std::size_t Users::CountOf(std::string_view userID) const {
  std::lock_guard hold(lock_);
  auto it = socketsOfUser_.find(std::string(userID));
  return it == socketsOfUser_.end() ? 0 : it->second;
}

}  // namespace tarvic::app
