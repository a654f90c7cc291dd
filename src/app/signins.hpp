#pragma once

// An application's signed-in users: a signed-in socket is subscribed to
// its user's own channel "#server-to-user-<id>" through the channel
// machinery (so that a publish to it reaches the user's sockets on every
// node, as any event does), but not through Subscribe: that channel sends
// no webhooks, and the cluster keeps no count of it. Whether a user is
// online is counted apart (app/users.hpp here, the cluster's scripts across
// nodes), and only told to watchers.

#include "app/users.hpp"
#include "core/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvic::app {

class Application;
class Cluster;

class SignIns {
 public:
  // The users of `application`, which owns them; `cluster` gives the
  // cluster while it is up, else null.
  SignIns(Application& application, std::function<Cluster*()> cluster);
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // Signs the socket in as `user`, which joins it to the user's own channel
  // (utils/user_channel.hpp); refused when it is signed in as another user.
  SignInOutcome SignIn(const std::shared_ptr<core::Connection>& connection, SignedInUser user);
  // What follows a signin that went through: watchers everywhere hear of the
  // user's first socket, and the socket is told which of its watched users
  // are online (nothing when none is).
  boost::asio::awaitable<void> AnnounceSignIn(std::shared_ptr<core::Connection> connection, SignedInUser user,
                                              SignInOutcome outcome);
  // A socket that ends is signed out: it leaves its user's channel.
  boost::asio::awaitable<void> SignOut(core::Connection& connection);

  std::optional<SignedInUser> SignedIn(std::string_view socketID) const { return users_.Find(socketID); }
  std::vector<std::pair<std::string, std::size_t>> SignedInCounts() const { return users_.Counts(); }
  std::size_t SignedInCount(std::string_view userID) const { return users_.CountOf(userID); }

  // Closes every socket signed in as the user, on every node, with close
  // code core::kCloseUserTerminated (stopped with core::kStopUserTerminated).
  boost::asio::awaitable<void> TerminateUser(std::string userID);
  // What the cluster delivers to this node: a user came online or went
  // offline, for its local watchers; the user's local sockets to close.
  void RelayUserPresence(std::string_view userID, bool online) const;
  void CloseUserSockets(std::string_view userID) const;

 private:
  Application& application_;
  std::function<Cluster*()> cluster_;
  Users users_;
};

}  // namespace tarvic::app
