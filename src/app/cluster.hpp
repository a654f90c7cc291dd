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
  virtual boost::asio::awaitable<std::optional<ClusterLeft>> Leave(const Application& application,
                                                                   std::string channel, std::string socketID) = 0;

  // Every occupied channel, with user counts of presence channels when
  // `users`.
  virtual boost::asio::awaitable<std::optional<std::vector<ChannelSummary>>> Channels(
      const Application& application, bool users) = 0;
  virtual boost::asio::awaitable<std::optional<ChannelCounts>> Counts(const Application& application,
                                                                      std::string channel) = 0;
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> Users(const Application& application,
                                                                                std::string channel) = 0;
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
