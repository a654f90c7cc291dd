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

#include "app/cluster.hpp"
#include "config/config.hpp"
#include "core/channel.hpp"
#include "core/connection.hpp"
#include "core/counters.hpp"
#include "protocol/events.hpp"
#include "utils/small_mutex.hpp"
#include "webhooks/webhooks.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvic::app {

// An application's configuration entry as loaded, and the webhook
// destination made from it: fixed once made. A reload gives the application
// a whole new one.
struct Settings {
  std::string Name;
  std::string Key;
  std::string Secret;
  bool OnlySSL = false;
  bool Enabled = false;
  bool UserEvents = false;
  bool WatchlistEvents = false;
  bool SubscriptionCount = false;
  bool ServerPings = false;
  unsigned ActivityTimeoutSeconds = 120;  // told to every client; the silence before a server ping
  unsigned PongTimeoutSeconds = 30;
  config::AppLimits Limits;  // 0: no limit
  // How webhooks go out: several events a request, tried again on failure,
  // removals held back for a return.
  bool WebhookBatch = false;
  bool WebhookRetry = false;
  bool DelayRemovals = false;
  webhooks::Destination Webhooks;  // the switch, the URL, and how they are signed
};

class Application {
 public:
  // The application's identity: a reload matches entries by it.
  const std::string AppID;

  explicit Application(const config::Application& entry);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The settings as they stand. Holding the pointer keeps them whole through
  // a reload.
  std::shared_ptr<const Settings> Current() const;
  // Puts the entry's settings in place at once, for every later request.
  void Reconfigure(const config::Application& entry);

  mutable core::Counters counters;

  // Registers a connection under its socket ID, replacing any other.
  void Connect(std::shared_ptr<core::Connection> connection);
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

  // What the cluster delivers to this node's sockets: an event, and a
  // member message of the cluster's `sequence`.
  void RelayEvent(std::string_view channel, std::string_view except, const core::Frame& frame) const;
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

 private:
  bool Clustered() const { return cluster_ && cluster_->Up(); }

  // Sends an event to the channel's subscribers on every node but
  // `excludedSocketID`, the message naming `userID` when there is one.
  boost::asio::awaitable<core::Published> Deliver(core::Channel& channel, const protocol::Raw& event,
                                                  std::string excludedSocketID, std::string_view userID);

  // What follows from each kind of outcome.
  boost::asio::awaitable<void> OnJoined(const core::Channel& channel, core::Connection& connection,
                                        const core::Joined& joined);
  boost::asio::awaitable<void> OnClusterJoined(core::Channel& channel, core::Connection& connection,
                                               const core::Joined& joined, std::string_view channelData);
  boost::asio::awaitable<void> OnLeft(std::string channel, bool userRemoved, std::string user, bool vacated);
  // Asks the cluster about a socket that left; without it, the node alone
  // decided (`left`).
  boost::asio::awaitable<void> OnClusterLeft(std::shared_ptr<core::Channel> channel, std::string socketID,
                                             core::Left left);
  boost::asio::awaitable<void> OnClientEvent(const core::Channel& channel, const protocol::Raw& event,
                                             core::Published published);
  boost::asio::awaitable<void> OnChange(ClusterChange change);

  // The webhooks of the channels' happenings.
  boost::asio::awaitable<void> TriggerChannelOccupiedHook(std::string_view channel);
  boost::asio::awaitable<void> TriggerChannelVacatedHook(std::string_view channel);
  boost::asio::awaitable<void> TriggerMemberAddedHook(std::string_view channel, std::string_view userID);
  boost::asio::awaitable<void> TriggerMemberRemovedHook(std::string_view channel, std::string_view userID);
  boost::asio::awaitable<void> TriggerClientEventHook(const core::Channel& channel,
                                                      const core::Subscription& subscription,
                                                      const std::string& event, const boost::json::value* data);
  // Without webhooks: nothing, not even the log line of a disabled one.
  boost::asio::awaitable<void> TriggerSubscriptionCountHook(std::string channel, std::size_t count);

  // Subscription counting on this node alone (app/subscription_count.cpp):
  // the channel's count told to its subscribers after a change, when the
  // application counts and the channel is not presence. Returns the count
  // whose webhook the caller sends; a trailing check it asks for runs on
  // `executor` by itself.
  std::optional<std::size_t> TellCount(const core::Channel& channel, const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<void> CheckCount(std::shared_ptr<const core::Channel> channel,
                                          core::CountClock::duration wait);

  std::shared_ptr<const Settings> MakeSettings(const config::Application& entry);

  mutable utils::SmallMutex settingsLock_;  // held only to copy or replace the pointer
  std::shared_ptr<const Settings> settings_;
  Cluster* cluster_ = nullptr;
  mutable std::shared_mutex lock_;
  // Keys view the socket ID or name inside their own entry's object.
  std::unordered_map<std::string_view, std::shared_ptr<core::Connection>> connections_;
  std::unordered_map<std::string_view, std::shared_ptr<core::Channel>> channels_;
};

// Webhook runs still going for sockets that have ended; a shutdown waits
// for them.
std::size_t DetachedWebhookRuns();
// Runs `work` on its own, counted among those runs.
void DetachRun(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);

std::shared_ptr<Application> NewApplication(const config::Application& entry);

}  // namespace tarvic::app
