/*
 * Ties a socket's signin to its user's own channel and to the news that watchers get. A signin or
 * signout goes through the local table users_ first, and its outcome decides what follows: joining
 * or leaving the channel, then asking the cluster, if cluster_() gives one, to do the telling.
 * When there is none or it gives no answer, this node tells its own sockets with RelayUserPresence
 * or CloseUserSockets.
 */
#include "app/signins.hpp"

#include "app/app.hpp"
#include "app/cluster.hpp"

#include "protocol/signin.hpp"
#include "utils/user_channel.hpp"

#include <glog/logging.h>

namespace tarvic::app {

SignIns::SignIns(Application& application, std::function<Cluster*()> cluster)
    : application_(application), cluster_(std::move(cluster)) {}

SignInOutcome SignIns::SignIn(const std::shared_ptr<core::Connection>& connection, SignedInUser user) {
  // The name is built before user is moved into the table.
  const std::string channelName = utils::UserChannel(user.id);
  SignInOutcome outcome = users_.SignIn(connection, std::move(user));
  if (outcome.refused || outcome.again) return outcome;
  // Subscribe answers retry when the channel found was removed meanwhile; a new look-up then finds
  // or makes another.
  for (;;) {
    auto channel = application_.FindOrCreateChannelByChannelID(channelName);
    if (!channel->Subscribe(connection, {}).retry) break;
  }
  return outcome;
}

boost::asio::awaitable<void> SignIns::AnnounceSignIn(std::shared_ptr<core::Connection> connection, SignedInUser user,
                                                    SignInOutcome outcome) {
  // Null means that the cluster gave no answer; an empty list is an answer, that nobody watched is
  // online.
  std::optional<std::vector<std::string>> online;
  if (Cluster* cluster = cluster_()) online = co_await cluster->SignIn(application_, user.id, user.watchlist);
  if (!online) {
    // This node alone decides.
    if (outcome.first) RelayUserPresence(user.id, true);
    online = users_.OnlineAmong(user.watchlist);
  }
  if (!online->empty()) connection->Publish(core::FrameOf(protocol::EncodeWatchlistEvent("online", *online)));
}

boost::asio::awaitable<void> SignIns::SignOut(core::Connection& connection) {
  SignOutOutcome out = users_.SignOut(connection.SocketID.view());
  if (!out.found) co_return;
  std::string missing;
  if (auto channel = application_.FindChannelByChannelID(utils::UserChannel(out.id), missing)) {
    if (channel->Unsubscribe(connection).vacated) application_.RemoveChannel(channel);
  }
  // (No co_await inside a condition: GCC 12 miscompiles it.)
  bool told = false;
  if (Cluster* cluster = cluster_()) told = co_await cluster->SignOut(application_, out.id);
  // out.last counts this node's sockets alone, so it serves only when the cluster did not do the
  // telling.
  if (!told && out.last) RelayUserPresence(out.id, false);
}

boost::asio::awaitable<void> SignIns::TerminateUser(std::string userID) {
  LOG(INFO) << "terminating the connections of user " << userID;
  bool told = false;
  if (Cluster* cluster = cluster_()) told = co_await cluster->Terminate(application_, userID);
  if (!told) CloseUserSockets(userID);
}

void SignIns::CloseUserSockets(std::string_view userID) const {
  std::string missing;
  auto channel = application_.FindChannelByChannelID(utils::UserChannel(userID), missing);
  if (!channel) return;
  for (const auto& s : channel->Snapshot()) s.Connection->Shutdown(core::kStopUserTerminated);
}

void SignIns::RelayUserPresence(std::string_view userID, bool online) const {
  if (!application_.Current()->WatchlistEvents) return;
  auto watchers = users_.WatchersOf(userID);
  if (watchers.empty()) return;
  std::vector<std::string> ids;
  ids.emplace_back(userID);
  auto frame = core::FrameOf(protocol::EncodeWatchlistEvent(online ? "online" : "offline", ids));
  for (const auto& c : watchers) c->Publish(frame);
}

}  // namespace tarvic::app
