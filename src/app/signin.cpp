// The application's signed-in users: a signed-in socket is subscribed to
// its user's own channel "#server-to-user-<id>" through the channel
// machinery (so that a publish to it reaches the user's sockets on every
// node, as any event does), but not through Subscribe: that channel sends
// no webhooks, and the cluster keeps no count of it. Whether a user is
// online is counted apart (app/users.hpp here, the cluster's scripts across
// nodes), and only told to watchers.

#include "app/app.hpp"

#include "protocol/signin.hpp"
#include "utils/user_channel.hpp"

#include <glog/logging.h>

namespace tarvic::app {

SignInOutcome Application::SignIn(const std::shared_ptr<core::Connection>& connection, SignedInUser user) {
  const std::string channelName = utils::UserChannel(user.id);
  SignInOutcome outcome = users_.SignIn(connection, std::move(user));
  if (outcome.refused || outcome.again) return outcome;
  for (;;) {
    auto channel = FindOrCreateChannelByChannelID(channelName);
    if (!channel->Subscribe(connection, {}).retry) break;
  }
  return outcome;
}

boost::asio::awaitable<void> Application::AnnounceSignIn(std::shared_ptr<core::Connection> connection,
                                                        SignedInUser user, SignInOutcome outcome) {
  std::optional<std::vector<std::string>> online;
  if (Clustered()) online = co_await cluster_->SignIn(*this, user.id, user.watchlist);
  if (!online) {
    // This node alone decides.
    if (outcome.first) RelayUserPresence(user.id, true);
    online = users_.OnlineAmong(user.watchlist);
  }
  if (!online->empty()) connection->Publish(core::FrameOf(protocol::EncodeWatchlistEvent("online", *online)));
}

boost::asio::awaitable<void> Application::SignOut(core::Connection& connection) {
  SignOutOutcome out = users_.SignOut(connection.SocketID.view());
  if (!out.found) co_return;
  std::string missing;
  if (auto channel = FindChannelByChannelID(utils::UserChannel(out.id), missing)) {
    if (channel->Unsubscribe(connection).vacated) RemoveChannel(channel);
  }
  // (No co_await inside a condition: GCC 12 miscompiles it.)
  bool told = false;
  if (Clustered()) told = co_await cluster_->SignOut(*this, out.id);
  if (!told && out.last) RelayUserPresence(out.id, false);
}

boost::asio::awaitable<void> Application::TerminateUser(std::string userID) {
  LOG(INFO) << "terminating the connections of user " << userID;
  bool told = false;
  if (Clustered()) told = co_await cluster_->Terminate(*this, userID);
  if (!told) CloseUserSockets(userID);
}

void Application::CloseUserSockets(std::string_view userID) const {
  std::string missing;
  auto channel = FindChannelByChannelID(utils::UserChannel(userID), missing);
  if (!channel) return;
  for (const auto& s : channel->Snapshot()) s.Connection->Shutdown(core::kStopUserTerminated);
}

void Application::RelayUserPresence(std::string_view userID, bool online) const {
  if (!Current()->WatchlistEvents) return;
  auto watchers = users_.WatchersOf(userID);
  if (watchers.empty()) return;
  std::vector<std::string> ids;
  ids.emplace_back(userID);
  auto frame = core::FrameOf(protocol::EncodeWatchlistEvent(online ? "online" : "offline", ids));
  for (const auto& c : watchers) c->Publish(frame);
}

}  // namespace tarvic::app
