#pragma once

// This node's part in a cluster: the connections to the shared Redis, the
// heartbeat, the bus, and the calls the applications make (app/cluster.hpp).
//
// Everything runs on one worker's event loop: the calls of other workers
// hop onto it and back. Two connections: one for commands and scripts, one
// subscribed to the bus. While Redis cannot be reached the node serves
// alone (Up() is false); the broker reconnects with back-off, and once
// connected writes the node's whole state again before the applications
// use the cluster for subscribes again.
//
// Liveness: every heartbeat the node renews its key, which lives for the
// node timeout, and takes out the state of every node whose key is gone
// (the scripts see to it that one node does each). A node that finds its
// own key gone was taken for dead: it writes its state again.

#include "app/cluster.hpp"
#include "app/store.hpp"
#include "cluster/scripts.hpp"
#include "io/redis.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvic::cluster {

struct Settings {
  io::RedisAddress redis;
  std::string nodeID;
  std::chrono::seconds heartbeat{2};
  std::chrono::seconds nodeTimeout{10};
  std::string keyPrefix = "tarvic";
};

class Broker final : public app::Cluster {
 public:
  Broker(boost::asio::any_io_executor executor, Settings settings, std::shared_ptr<app::Storage> store);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts connecting; the node serves alone until connected.
  void Start();
  // Takes this node's state out of the cluster, for a graceful stop: the
  // other members hear of it and the webhooks go out from here.
  boost::asio::awaitable<void> Withdraw();
  // The tarvic_cluster_* families, in Prometheus text.
  std::string Metrics() const;
  const std::string& NodeID() const { return settings_.nodeID; }
  // Connected, and this node's state written: the node is a member.
  bool Joined() const;

  bool Up() const override;
  boost::asio::awaitable<bool> Publish(const app::Application& application, std::string channel,
                                       std::string except, std::string message) override;
  boost::asio::awaitable<std::optional<app::ClusterJoined>> Join(const app::Application& application,
                                                                 std::string channel, std::string socketID,
                                                                 std::string user, std::string info,
                                                                 std::string added) override;
  boost::asio::awaitable<std::optional<app::ClusterLeft>> Leave(const app::Application& application,
                                                                std::string channel, std::string socketID,
                                                                std::string hold) override;
  boost::asio::awaitable<std::optional<bool>> Release(const app::Application& application, std::string channel,
                                                      std::string user, bool vacated, std::string token) override;
  std::size_t Connections(const app::Application& application) const override;
  boost::asio::awaitable<std::optional<std::vector<app::ChannelSummary>>> Channels(
      const app::Application& application, bool users) override;
  boost::asio::awaitable<std::optional<app::ChannelCounts>> Counts(const app::Application& application,
                                                                   std::string channel) override;
  boost::asio::awaitable<std::optional<std::vector<std::string>>> Users(const app::Application& application,
                                                                        std::string channel) override;
  boost::asio::awaitable<bool> PublishCached(const app::Application& application, std::string channel,
                                             std::string except, std::string message) override;
  boost::asio::awaitable<std::optional<app::ClusterCache>> Cached(const app::Application& application,
                                                                  std::string channel, bool subscribing) override;
  // Signed-in users (broker_users.cpp).
  boost::asio::awaitable<std::optional<std::vector<std::string>>> SignIn(const app::Application& application,
                                                                         std::string user,
                                                                         std::vector<std::string> watched) override;
  boost::asio::awaitable<bool> SignOut(const app::Application& application, std::string user) override;
  boost::asio::awaitable<bool> Terminate(const app::Application& application, std::string user) override;

 private:
  enum class State { kDown, kSyncing, kUp };

  // The connection loop: connect, write the state, beat until the
  // connection is lost, wait, again.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<std::string> Connect();
  boost::asio::awaitable<void> Beat();
  boost::asio::awaitable<void> Resync();
  boost::asio::awaitable<void> RemoveDeadNodes();
  boost::asio::awaitable<void> RemoveNode(std::string node, bool live);
  // The signed-in sockets of this node written again, and those of a node
  // taken out (broker_users.cpp).
  boost::asio::awaitable<void> SyncUsers();
  boost::asio::awaitable<void> RemoveNodeUsers(std::string node, bool live);
  void Lost(const std::string& reason);
  // Writes this node's connection counts and reads the other nodes'
  // (cluster/connections.hpp); at every heartbeat.
  boost::asio::awaitable<void> ShareConnections();
  // Ends a connection that stopped answering: a Redis that hangs, or a
  // network that drops everything, looks like one that is gone.
  boost::asio::awaitable<void> Watch(std::uint64_t generation);

  // Runs a script with the prefix, this node and the application ID first.
  boost::asio::awaitable<io::RedisReply> Eval(Script script, std::string appID, std::vector<std::string> args);
  boost::asio::awaitable<io::RedisReply> Command(std::vector<std::string> argv);
  // Waits while the state is being written again; false when Redis is down.
  boost::asio::awaitable<bool> Ready();
  // Waits until the bus has delivered the member message `sequence` (or a
  // later one), within a bound.
  boost::asio::awaitable<void> AwaitBus(std::uint64_t sequence);
  void OnBus(std::string_view payload);
  // A member message numbered `sequence` came: the bus stands there, and the
  // waits for it end, unless the number is not believed (cluster/bus.hpp).
  void BusReached(std::uint64_t sequence);

  // The webhooks of a script's changes.
  void Report(const std::string& appID, app::ClusterChange change);

  // Subscription counting (cluster/count.hpp): checks a channel's count
  // again after `wait`, and as long as its gate asks, unless a check of it
  // is on its way already. On this broker's loop.
  void CheckCountLater(std::string appID, std::string channel, std::chrono::milliseconds wait);
  boost::asio::awaitable<void> CheckCount(std::string appID, std::string channel, std::chrono::milliseconds wait,
                                          std::string entry);
  // The same for a channel the cluster changed by itself (a node's sockets
  // taken out, a node's state written again), given as a node's channel
  // entry; nothing unless its application counts.
  void CheckCountSoon(std::string entry);
  // The entries of the channels of `node` that are counted, when its state
  // is about to be taken out (it is dead, or `live`).
  boost::asio::awaitable<std::vector<std::string>> CountedChannels(std::string node, bool live);

  // The coroutine on this broker's loop, awaited from any worker.
  template <class T>
  boost::asio::awaitable<T> OnLoop(boost::asio::awaitable<T> work);

  std::string Key(std::string_view suffix) const { return settings_.keyPrefix + ":" + std::string(suffix); }

  boost::asio::any_io_executor executor_;
  const Settings settings_;
  const std::string address_;  // host:port, for the log
  // The value of this process's heartbeat key: another process that runs
  // under the same node ID writes another.
  const std::string instance_;
  bool twinLogged_ = false;
  std::shared_ptr<app::Storage> store_;

  std::atomic<State> state_{State::kDown};
  std::unique_ptr<io::RedisConnection> commands_;
  std::unique_ptr<io::RedisConnection> bus_;
  std::array<std::string, std::size(kScripts)> shas_;
  bool lost_ = false;
  std::uint64_t generation_ = 0;  // counts the connections made
  std::size_t inFlight_ = 0;      // commands sent and not yet answered
  std::chrono::steady_clock::time_point lastAnswer_;
  std::string lostReason_;
  bool outage_ = false;       // logged as unavailable, not yet as connected
  bool connectedOnce_ = false;
  boost::asio::steady_timer wake_;  // the beat's wait, cut short by a loss
  std::shared_ptr<boost::asio::steady_timer> synced_;  // cancelled when the state is written
  // The last member message the bus delivered; at each connection, where
  // Redis's counter stood (a Redis that restarted numbers from 0 again).
  std::uint64_t busSequence_ = 0;
  struct BusWait {
    std::uint64_t sequence;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  std::vector<BusWait> busWaits_;
  std::set<std::string> countChecks_;  // the channels with a count check on its way (app field, then name)

  mutable std::mutex connectionsLock_;
  std::unordered_map<std::string, std::size_t> elsewhere_;  // app ID -> connections on the other nodes

  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> messagesOut_{0};
  std::atomic<std::uint64_t> messagesIn_{0};
  std::atomic<std::uint64_t> messagesDropped_{0};
};

// Sixteen hexadecimal digits from the system's random source.
std::string RandomNodeID();

}  // namespace tarvic::cluster
