#pragma once

// What an application asks of the other nodes of its cluster. The cluster
// decides, once for all nodes, what depends on every node's sockets: the
// first subscription of a channel and its last, a user's first socket in a
// presence channel and its last. It carries events to every node, and
// answers the channel queries for all of them.
//
// Each call may be made from any worker. A call answers nullopt (or false)
// when the cluster could not be asked: the node then acts alone, as a
// single server does.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvic::app {

class Application;

// What the cluster did about a channel's subscription count after a
// change (counting on, not presence).
struct ClusterCount {
  bool told = false;  // on the bus to every node: the webhook is the caller's to send
  std::size_t count = 0;
};

// What the cluster decided about a subscribe.
struct ClusterJoined {
  bool occupied = false;      // the cluster's first subscription of the channel
  bool userAdded = false;     // presence: the user's first socket in the cluster
  bool userReplaced = false;  // presence: the socket was in as another user, whose last socket it was
  std::string replacedUser;
  // Presence: where the member list stands in the cluster's order of member
  // messages, and the list: user ID and encoded user info, each user once.
  std::uint64_t sequence = 0;
  std::vector<std::pair<std::string, std::string>> members;
  // The join took out a removal held for a return (delay_removals): neither
  // that removal's webhook nor this join's is sent.
  bool occupiedReturned = false;
  bool userReturned = false;
  // presence: refused, nothing changed, for the application's member limit
  bool refused = false;
  ClusterCount count;
};

// What the cluster decided about an unsubscribe.
struct ClusterLeft {
  bool userRemoved = false;  // presence: the user's last socket in the cluster
  bool vacated = false;      // the cluster's last subscription
  std::string user;
  ClusterCount count;
};

// A channel's counts, over every node.
struct ChannelCounts {
  std::size_t subscriptions = 0;  // 0: not occupied
  std::size_t users = 0;          // presence: distinct users
};

// One occupied channel of a list, with its user count when asked for.
struct ChannelSummary {
  std::string name;
  std::size_t users = 0;
};

// A cache channel's event as the cluster keeps it.
struct ClusterCache {
  std::string message;  // as subscribers got it; empty: none
  std::chrono::milliseconds ttl{0};
  bool firstMiss = false;  // a subscriber found it empty, the first since it was last filled
};

class Cluster {
 public:
  virtual ~Cluster() = default;

  // Redis is reachable (or about to be written again): subscribes and
  // publishes go through the cluster.
  virtual bool Up() const = 0;

  // Sends an event, encoded as subscribers get it, to every node, this one
  // included; true once Redis has accepted it.
  virtual boost::asio::awaitable<bool> Publish(const Application& application, std::string channel,
                                               std::string except, std::string message) = 0;
  // A socket's subscription. On a presence channel `user` and `info` are
  // the member's, and `added` the data of its member_added message.
  virtual boost::asio::awaitable<std::optional<ClusterJoined>> Join(const Application& application,
                                                                    std::string channel, std::string socketID,
                                                                    std::string user, std::string info,
                                                                    std::string added) = 0;
  // The application's connections on the other nodes, as each last reported
  // them (every heartbeat); 0 when nothing is known. Does not wait.
  virtual std::size_t Connections(const Application& application) const = 0;

  // With a `hold` token, the removals it decides are held for a return
  // under that token (delay_removals).
  virtual boost::asio::awaitable<std::optional<ClusterLeft>> Leave(const Application& application,
                                                                   std::string channel, std::string socketID,
                                                                   std::string hold) = 0;
  // The end of a held removal: true when the hold of `token` was still
  // there, now taken out, so that its webhook goes out.
  virtual boost::asio::awaitable<std::optional<bool>> Release(const Application& application, std::string channel,
                                                              std::string user, bool vacated, std::string token) = 0;

  // Every occupied channel, with user counts of presence channels when
  // `users`.
  virtual boost::asio::awaitable<std::optional<std::vector<ChannelSummary>>> Channels(
      const Application& application, bool users) = 0;
  virtual boost::asio::awaitable<std::optional<ChannelCounts>> Counts(const Application& application,
                                                                      std::string channel) = 0;
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> Users(const Application& application,
                                                                                std::string channel) = 0;

  // An API publish on a cache channel: as Publish, and in the same step the
  // cluster keeps `message` as the channel's cache for kCacheLifetime and
  // takes its miss mark away.
  virtual boost::asio::awaitable<bool> PublishCached(const Application& application, std::string channel,
                                                     std::string except, std::string message) = 0;
  // The channel's cache. `subscribing`: a new subscriber looks, so an empty
  // cache is marked as missed, and the answer comes once this node has been
  // handed every event published before the look.
  virtual boost::asio::awaitable<std::optional<ClusterCache>> Cached(const Application& application,
                                                                     std::string channel, bool subscribing) = 0;
  // Signed-in users: the number of this node's sockets signed in as
  // `user` changed (a signin, or the end of one). The cluster is told the
  // number as it stands when the call reaches Redis, not the change: calls
  // that cross a rewrite of the node's state (after an outage) then count
  // nothing twice. Every node's watchers hear of the user's first socket in
  // the cluster and of the end of its last. SignIn answers which of
  // `watched` are online anywhere.
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> SignIn(
      const Application& application, std::string user, std::vector<std::string> watched) = 0;
  virtual boost::asio::awaitable<bool> SignOut(const Application& application, std::string user) = 0;
  // Every node closes the sockets signed in as `user`.
  virtual boost::asio::awaitable<bool> Terminate(const Application& application, std::string user) = 0;
};

// A change the cluster found for the application without a subscribe or
// unsubscribe of its own: a dead node's sockets taken out, or the state
// written again after an outage. The webhooks follow from it.
struct ClusterChange {
  std::string channel;
  bool occupied = false;
  bool vacated = false;
  std::vector<std::string> usersAdded;
  std::vector<std::string> usersRemoved;
  std::optional<std::size_t> subscriptionCount;  // told by this node: its webhook
};

}  // namespace tarvic::app
