#pragma once

// The signed-in sockets of one application on this node: who each socket
// is signed in as, how many sockets each user has here, and who watches
// whom (watched user ID -> the local sockets watching it). Only users that
// are signed in or watched by a local socket have entries, so nothing grows
// with IDs nobody here uses.
//
// Whether a user is online in the cluster is decided by the cluster
// (cluster/scripts.hpp); this node alone decides with the counts kept here.

#include "core/connection.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvic::app {

// What a socket is signed in as.
struct SignedInUser {
  std::string id;
  std::string info;                    // encoded user_info; empty: none
  std::vector<std::string> watchlist;  // each ID once, at most 100
};

struct SignInOutcome {
  bool refused = false;  // the socket is signed in as another user: nothing changed
  bool again = false;    // it was signed in as this user: info and watchlist replaced
  bool first = false;    // the user's first signed-in socket on this node
};

struct SignOutOutcome {
  bool found = false;  // the socket was signed in
  std::string id;
  bool last = false;  // the user's last signed-in socket on this node
};

class Users {
 public:
  SignInOutcome SignIn(const std::shared_ptr<core::Connection>& connection, SignedInUser user);
  SignOutOutcome SignOut(std::string_view socketID);
  std::optional<SignedInUser> Find(std::string_view socketID) const;
  // The local sockets that watch `userID`.
  std::vector<std::shared_ptr<core::Connection>> WatchersOf(std::string_view userID) const;
  // Of `ids`, those signed in on this node.
  std::vector<std::string> OnlineAmong(const std::vector<std::string>& ids) const;
  // Each user signed in here, with its number of sockets.
  std::vector<std::pair<std::string, std::size_t>> Counts() const;
  // The number of sockets signed in here as `userID`.
  std::size_t CountOf(std::string_view userID) const;

 private:
  struct Entry {
    SignedInUser user;
    std::shared_ptr<core::Connection> connection;
  };
  void WatchLocked(const std::string& socketID, const std::vector<std::string>& ids);
  void UnwatchLocked(const std::string& socketID, const std::vector<std::string>& ids);

  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> bySocket_;
  std::unordered_map<std::string, std::size_t> socketsOfUser_;
  std::unordered_map<std::string, std::vector<std::string>> watchers_;  // watched ID -> socket IDs
};

}  // namespace tarvic::app
