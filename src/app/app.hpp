#pragma once

// One tenant of the server: the credentials and switches of its
// configuration entry (Settings, swapped whole by a reload and read without
// a lock), and its run-time tables of open connections and of channels, under the
// application's lock (core/lock_order.hpp).
//
// What a channel decides comes back as an outcome (core::Joined, Left,
// Published), and the application turns each kind into what follows from it,
// in one place: the reply, and the webhooks.
//
// Channels exist while occupied: the call that takes a channel's last
// subscription marks it removed (under the channel's lock) and then erases
// it here, if the name still maps to that very channel. Look-ups treat a
// marked channel as absent, find-or-create puts a new one in its place, and
// a subscribe that meets a marked channel finds the channel again.

#include "app/cache.hpp"
#include "app/cluster.hpp"
#include "app/decided.hpp"
#include "app/held.hpp"
#include "app/hooks.hpp"
#include "app/signins.hpp"
#include "config/config.hpp"
#include "core/channel.hpp"
#include "core/connection.hpp"
#include "core/counters.hpp"
#include "protocol/events.hpp"
#include "utils/small_mutex.hpp"
#include "webhooks/outbox.hpp"
#include "webhooks/webhooks.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvic::app {

// An application's configuration entry as loaded, and the webhook
// destination made from it: fixed once made. A reload gives the application
// a whole new one. A new switch of the entry is read here as it is.
struct Settings : config::Application {
  // The switch, the URL, how they are signed, and whether they are batched
  // and retried.
  webhooks::Destination Destination;

  // Removal webhooks are held back for a return.
  bool DelayRemovals() const { return WebHooks.DelayRemovals; }
};

class Application {
 public:
  // The application's identity: a reload matches entries by it.
  const std::string AppID;

  // Webhooks are posted through `client`, this and every later entry's.
  Application(const config::Application& entry, std::shared_ptr<webhooks::Client> client);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The settings as they stand. Holding the pointer keeps them whole through
  // a reload.
  std::shared_ptr<const Settings> Current() const;
  // Puts the entry's settings in place at once, for every later request.
  void Reconfigure(const config::Application& entry);

  mutable core::Counters counters;

  // Registers a connection under its socket ID, replacing any other; false,
  // registering nothing, when the application has its limit of connections
  // (this node's, and the other nodes' as they last reported them).
  bool Connect(std::shared_ptr<core::Connection> connection);
  // The registered connection, or null with `error` "connection not found".
  std::shared_ptr<core::Connection> FindConnection(std::string_view socketID, std::string& error) const;
  // Takes the socket out of every channel it joined and unregisters it, at
  // once; the webhooks that follow are posted concurrently and not waited
  // for.
  boost::asio::awaitable<void> Disconnect(std::string socketID);

  std::size_t ConnectionCount() const;
  // Asks every registered socket to close with `code` (core::Socket): for a
  // server shutdown, or a reload that took the application away. With
  // `plainOnly`, only the sockets that came over plain HTTP.
  void CloseConnections(std::uint16_t code, bool plainOnly = false);

  // The channel of that name, or null with `error` "channel does not exists".
  std::shared_ptr<core::Channel> FindChannelByChannelID(std::string_view name, std::string& error) const;
  // The channel of that name, created when there is none; one channel per
  // name whoever calls at the same time.
  std::shared_ptr<core::Channel> FindOrCreateChannelByChannelID(const std::string& name);
  void RemoveChannel(const std::shared_ptr<core::Channel>& channel);

  std::vector<std::shared_ptr<core::Channel>> Channels() const;

  // Makes the application one of a cluster's: subscribes, publishes and
  // queries go through it while it is up. Before serving; it outlives the
  // application.
  void JoinCluster(Cluster* cluster) { cluster_ = cluster; }

  // The channel queries: this node's channels alone, or the cluster's.
  // The occupied channels that `filter_by_prefix` shows, by name, with
  // user counts when `users`.
  boost::asio::awaitable<std::vector<ChannelSummary>> ListChannels(std::string prefix, bool users) const;
  boost::asio::awaitable<ChannelCounts> Counts(std::string name) const;
  boost::asio::awaitable<std::vector<std::string>> Users(std::string name) const;
  // A cache channel's cached event, if there is one (cache_channels.cpp).
  boost::asio::awaitable<std::optional<CachedEvent>> CacheOf(std::string name);

  // What the cluster delivers to this node's sockets: an event (`cached`:
  // an API publish on a cache channel), and a member message of the
  // cluster's `sequence`.
  void RelayEvent(std::string_view channel, std::string_view except, const core::Frame& frame,
                  bool cached = false) const;
  void RelayMember(std::string_view channel, std::string_view except, const core::Frame& frame,
                   std::uint64_t sequence) const;
  // Sends the webhooks of a change found by the cluster, on `executor`,
  // without waiting.
  void Report(const boost::asio::any_io_executor& executor, ClusterChange change);

  // Each returns the error text, empty on success.
  boost::asio::awaitable<std::string> Publish(std::shared_ptr<core::Channel> channel, const protocol::Raw& event,
                                              std::string excludedSocketID);
  // A client event of `sender`, one of the channel's subscriptions: every
  // other subscriber gets it, on a presence channel naming the sender's user,
  // and its webhook is awaited.
  boost::asio::awaitable<std::string> PublishClientEvent(std::shared_ptr<core::Channel> channel,
                                                         const protocol::Raw& event, core::Subscription sender);
  boost::asio::awaitable<std::string> Subscribe(std::shared_ptr<core::Channel> channel,
                                                std::shared_ptr<core::Connection> connection,
                                                std::string channelData);
  boost::asio::awaitable<std::string> Unsubscribe(std::shared_ptr<core::Channel> channel,
                                                  std::shared_ptr<core::Connection> connection);

  // The webhooks that wait (app/removals.cpp), for a shutdown: the removals
  // held on this node alone go out now (a cluster's wait out their delay,
  // for their sockets may come back on another node), and the batches now.
  void FlushWebhooks(const boost::asio::any_io_executor& executor);
  // Webhook events still to go: held, batched, or waiting for a retry.
  std::size_t PendingWebhooks() const;

 private:
  bool Clustered() const { return cluster_ && cluster_->Up(); }

  // Sends an event to the channel's subscribers on every node but
  // `excludedSocketID`, the message naming `userID` when there is one.
  boost::asio::awaitable<core::Published> Deliver(core::Channel& channel, const protocol::Raw& event,
                                                  std::string excludedSocketID, std::string_view userID);

  // Cache channels (cache_channels.cpp). What a new subscriber is owed:
  // the cached event or the miss, after its reply and before any later
  // event; sent in the join's own hold when the reply goes there too.
  struct Welcome {
    bool due = false;          // not sent yet
    std::uint64_t events = 0;  // the channel's cached events at the join
    bool missed = false;       // the cache_miss webhook is this socket's to send
  };
  // The hook of a join on a cache channel, none on another.
  std::function<void(core::Joined&)> WelcomeHold(core::Channel& channel, core::Connection& connection,
                                                 Welcome& welcome, bool clustered);
  // Sends a welcome still due, unless a later cached event reached the
  // socket first.
  boost::asio::awaitable<void> SendWelcome(core::Channel& channel, core::Connection& connection, Welcome& welcome);
  // An API publish on a cache channel, kept as its cache in the fan-out's
  // step; `channel` is the one it went to.
  boost::asio::awaitable<core::Published> DeliverCached(std::shared_ptr<core::Channel>& channel,
                                                        const protocol::Raw& event, std::string excludedSocketID);

  // Joins and leaves (app/decided.cpp). Decided by this node alone, from
  // the channel's outcome (the count told now), or asked of the cluster,
  // which may refuse a presence join for the member limit; with Redis gone
  // meanwhile, the node decides alone and tells the members itself.
  JoinDecided DecideJoin(core::Channel& channel, const core::Joined& joined,
                         const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<JoinDecided> AskJoin(core::Channel& channel, core::Connection& connection,
                                              const core::Joined& joined, std::string channelData);
  // What follows from a join's decision, whoever took it: the webhooks, a
  // presence join's reply, the welcome.
  boost::asio::awaitable<void> AfterJoin(core::Channel& channel, core::Connection& connection,
                                         const core::Joined& joined, const JoinDecided& decided, Welcome& welcome);
  // A presence join that the cluster refused for the member limit.
  boost::asio::awaitable<void> RefuseClusterJoin(core::Channel& channel, core::Connection& connection);
  LeaveDecided DecideLeave(const core::Channel& channel, const core::Left& left,
                           const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<LeaveDecided> AskLeave(std::shared_ptr<core::Channel> channel, std::string socketID,
                                                core::Left left);
  // What follows from a leave's decision: without one (`decided` empty),
  // the cluster is asked first.
  boost::asio::awaitable<void> AfterLeave(std::shared_ptr<core::Channel> channel, std::string socketID,
                                          core::Left left, std::optional<LeaveDecided> decided);
  boost::asio::awaitable<void> OnClientEvent(const core::Channel& channel, const protocol::Raw& event,
                                             core::Published published);
  boost::asio::awaitable<void> OnChange(ClusterChange change);

  // Subscription counting on this node alone (app/subscription_count.cpp):
  // the channel's count told to its subscribers after a change, when the
  // application counts and the channel is not presence. Returns the count
  // whose webhook the caller sends; a trailing check it asks for runs on
  // `executor` by itself.
  std::optional<std::size_t> TellCount(const core::Channel& channel, const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<void> CheckCount(std::shared_ptr<const core::Channel> channel,
                                          core::CountClock::duration wait);

  std::shared_ptr<const Settings> MakeSettings(const config::Application& entry);

  std::shared_ptr<const webhooks::Destination> CurrentDestination() const;
  // Removals held for a return: whether leaves hold them now; holds those
  // of a leave (with the cluster's `hold` token, in Redis; without, here)
  // and sends each at the end of its delay unless a join took it out.
  bool Delaying() const;
  void HoldRemovals(const boost::asio::any_io_executor& executor, std::string channel, bool userRemoved,
                    std::string user, bool vacated, std::string hold);
  boost::asio::awaitable<void> ReleaseHeld(std::vector<HeldRemoval> held, std::string hold);
  // A join on this node alone that brings back what a held removal took
  // away: true when it took the hold out (no webhook for either).
  bool Returned(std::string_view channel, std::string_view user, bool vacated);

  const std::shared_ptr<webhooks::Client> client_;
  mutable utils::SmallMutex settingsLock_;  // held only to copy or replace the pointer
  std::shared_ptr<const Settings> settings_;
  Cluster* cluster_ = nullptr;
  Cache cache_;  // the node's own; the cluster's is in Redis
  mutable std::shared_mutex lock_;
  // Keys view the socket ID or name inside their own entry's object.
  std::unordered_map<std::string_view, std::shared_ptr<core::Connection>> connections_;
  std::unordered_map<std::string_view, std::shared_ptr<core::Channel>> channels_;
  HeldRemovals held_;
  std::atomic<std::size_t> heldInCluster_{0};  // holds of this node's leaves in Redis, not yet ended
  std::atomic<std::size_t> flushing_{0};       // held removals a shutdown is sending
  Hooks hooks_{[this] { return CurrentDestination(); }};  // every webhook goes out through it

 public:
  // The signed-in users, and signing in and out (app/signins.hpp). Last, so
  // that it goes first, and the sockets it holds with it, before the tables
  // above.
  SignIns signIns{*this, [this] { return Clustered() ? cluster_ : nullptr; }};
};

// Webhook runs still going for sockets that have ended; a shutdown waits
// for them.
std::size_t DetachedWebhookRuns();
// Runs `work` on its own, counted among those runs.
void DetachRun(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);

std::shared_ptr<Application> NewApplication(const config::Application& entry,
                                            std::shared_ptr<webhooks::Client> client);

}  // namespace tarvic::app
