#include "app/app.hpp"

#include "app/decided.hpp"

#include "app/limits.hpp"

#include "core/refusal.hpp"
#include "feed/feed.hpp"
#include "json/decode.hpp"
#include "utils/user_channel.hpp"
#include "utils/utils.hpp"

#include <glog/logging.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace tarvic::app {

Application::Application(const config::Application& entry, std::shared_ptr<webhooks::Client> client)
    : AppID(entry.AppID), client_(std::move(client)) {
  Reconfigure(entry);
}

std::shared_ptr<const Settings> Application::MakeSettings(const config::Application& entry) {
  // Assigned rather than made from the entry: the fuzzing build's clang 14
  // has no parenthesised aggregate initialisation.
  auto settings = std::make_shared<Settings>();
  static_cast<config::Application&>(*settings) = entry;
  settings->Destination = webhooks::NewDestination(entry.Name, entry.AppID, entry.Key, entry.Secret,
                                                   entry.WebHooks.Enabled, entry.WebHooks.URL, client_, counters);
  settings->Destination.batch = entry.WebHooks.Batch;
  settings->Destination.retry = entry.WebHooks.Retry;
  return settings;
}

std::shared_ptr<const Settings> Application::Current() const {
  std::lock_guard hold(settingsLock_);
  return settings_;
}

void Application::Reconfigure(const config::Application& entry) {
  auto settings = MakeSettings(entry);
  std::lock_guard hold(settingsLock_);
  settings_.swap(settings);
}

bool Application::Connect(std::shared_ptr<core::Connection> connection) {
  const auto settings = Current();
  const std::uint64_t quota = settings->Limits.MaxConnections;
  const std::size_t elsewhere = quota > 0 && Clustered() ? cluster_->Connections(*this) : 0;
  bool over = false;
  {
    // The quota is checked in the hold that inserts: this node's count is exact.
    std::unique_lock hold(lock_);
    over = quota > 0 && connections_.size() + elsewhere >= quota;
    if (!over) {
      connections_.erase(connection->SocketID);  // a key must view its own entry's ID
      std::string_view key = connection->SocketID;
      connections_.emplace(key, connection);
    }
  }
  if (over) {
    const std::string line = "refusing Connection " + connection->SocketID.str() + ": Application " + settings->Name +
                             " has its " + std::to_string(quota) + " connections";
    core::Refuse({.what = core::Refused::connection, .reason = core::Reason::overQuota, .appID = AppID,
                  .socketID = connection->SocketID, .line = line, .severity = google::GLOG_INFO});
    return false;
  }
  LOG(INFO) << "adding a new Connection " << connection->SocketID << " to Application " << settings->Name;
  core::Counters::Add(counters.connectionsOpened);
  return true;
}

std::shared_ptr<core::Connection> Application::FindConnection(std::string_view socketID,
                                                                    std::string& error) const {
  std::shared_lock hold(lock_);
  auto it = connections_.find(socketID);
  if (it == connections_.end()) {
    error = "connection not found";
    return nullptr;
  }
  return it->second;
}

namespace {

// Webhook runs that nobody waits for: those of the sockets that ended.
std::atomic<std::size_t> detachedRuns{0};

// In a cluster, Redis decides about members, and the application tells them.
core::MemberNews NewsOf(bool clustered) {
  return clustered ? core::MemberNews::byCaller : core::MemberNews::byChannel;
}

}  // namespace

std::size_t DetachedWebhookRuns() { return detachedRuns.load(std::memory_order_acquire); }

void DetachRun(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work) {
  detachedRuns.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::co_spawn(executor, std::move(work),
                        [](std::exception_ptr) { detachedRuns.fetch_sub(1, std::memory_order_acq_rel); });
}

boost::asio::awaitable<void> Application::Disconnect(std::string socketID) {
  LOG(INFO) << "disconnecting socket " << socketID;
  std::string error;
  auto connection = FindConnection(socketID, error);
  if (!connection) {
    LOG(INFO) << "socket not found, " << error;
    co_return;
  }
  // The socket leaves every channel at once: the other members hear of it
  // and the queries stop showing it before any webhook is posted. In a
  // cluster, every channel it left is told to the cluster, which decides.
  const bool clustered = Clustered();
  const core::MemberNews news = NewsOf(clustered);
  auto executor = co_await boost::asio::this_coro::executor;
  // Alone, each leave is decided here, its count told at once.
  std::vector<boost::asio::awaitable<void>> runs;
  for (const std::string& name : connection->JoinedChannels()) {
    if (utils::IsUserChannel(name)) continue;  // left at the signout
    std::string missing;
    auto channel = FindChannelByChannelID(name, missing);
    if (!channel) continue;
    core::Left leave = channel->Unsubscribe(*connection, news);
    if (!leave.found) continue;
    if (leave.vacated) RemoveChannel(channel);
    std::optional<LeaveDecided> decided;
    if (!clustered) {
      decided = DecideLeave(*channel, leave, executor);
      if (!decided->userRemoved && !decided->vacated && !decided->count) continue;
    }
    runs.push_back(AfterLeave(std::move(channel), socketID, std::move(leave), std::move(decided)));
  }
  co_await signIns.SignOut(*connection);
  // Counted before the socket goes: a shutdown that sees no socket left
  // sees these runs instead.
  detachedRuns.fetch_add(runs.size(), std::memory_order_acq_rel);
  {
    std::unique_lock hold(lock_);
    auto it = connections_.find(socketID);
    if (it != connections_.end() && it->second == connection) connections_.erase(it);
  }
  // Their webhooks go out side by side, each within its own limit: nobody
  // is left to wait for them, and a slow endpoint holds no channel up. The
  // application outlives every run (a shutdown waits for them).
  for (auto& run : runs) {
    boost::asio::co_spawn(executor, std::move(run),
                          [](std::exception_ptr) { detachedRuns.fetch_sub(1, std::memory_order_acq_rel); });
  }
}

void Application::CloseConnections(std::uint16_t code, bool plainOnly) {
  std::vector<std::shared_ptr<core::Connection>> all;
  {
    std::shared_lock hold(lock_);
    for (const auto& [id, c] : connections_) all.push_back(c);
  }
  for (const auto& c : all) c->Shutdown(code, plainOnly);
}

std::size_t Application::ConnectionCount() const {
  std::shared_lock hold(lock_);
  return connections_.size();
}

std::shared_ptr<core::Channel> Application::FindChannelByChannelID(std::string_view name,
                                                                      std::string& error) const {
  std::shared_lock hold(lock_);
  auto it = channels_.find(name);
  if (it == channels_.end() || it->second->Removed()) {
    error = "channel does not exists";
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<core::Channel> Application::FindOrCreateChannelByChannelID(const std::string& name) {
  {
    std::shared_lock hold(lock_);
    auto it = channels_.find(name);
    if (it != channels_.end() && !it->second->Removed()) return it->second;
  }
  std::shared_ptr<core::Channel> created;
  {
    std::unique_lock hold(lock_);
    auto it = channels_.find(name);
    if (it != channels_.end()) {
      if (!it->second->Removed()) return it->second;
      channels_.erase(it);  // a removed channel on its way out: the new one takes its name
    }
    created = core::NewChannel(name);
    channels_.emplace(std::string_view(created->ID), created);
  }
  LOG(INFO) << "adding a new Channel " << name << " to Application " << Current()->Name;
  return created;
}

void Application::RemoveChannel(const std::shared_ptr<core::Channel>& channel) {
  LOG(INFO) << "remove the Channel " << channel->ID << " from Application " << Current()->Name;
  std::unique_lock hold(lock_);
  auto it = channels_.find(channel->ID);
  if (it != channels_.end() && it->second == channel) channels_.erase(it);
}

std::vector<std::shared_ptr<core::Channel>> Application::Channels() const {
  std::shared_lock hold(lock_);
  std::vector<std::shared_ptr<core::Channel>> out;
  out.reserve(channels_.size());
  for (const auto& [name, c] : channels_) {
    // Users' own channels count for nothing the application sees.
    if (!c->Removed() && !utils::IsUserChannel(name)) out.push_back(c);
  }
  return out;
}

boost::asio::awaitable<core::Published> Application::Deliver(core::Channel& channel, const protocol::Raw& event,
                                                            std::string excludedSocketID, std::string_view userID) {
  core::Counters::Add(counters.publishes);
  if (!Clustered()) co_return channel.Publish(event, excludedSocketID, userID);
  // Every node, this one too, delivers what Redis hands it, in Redis's
  // order: an event published anywhere after this one was answered reaches
  // each subscriber after it. The text goes on the bus as subscribers get
  // it, so the other nodes send it as it is.
  core::Published published;
  std::string text = core::EncodeEvent(event, published, userID);
  // Not `ok && co_await ...`: g++ 12 miscompiles a co_await in a
  // short-circuit operand.
  if (!published.error.empty()) co_return published;
  const bool sent = co_await cluster_->Publish(*this, channel.ID, excludedSocketID, text);
  if (!sent) channel.Relay(core::FrameOf(text), excludedSocketID);
  co_return published;
}

boost::asio::awaitable<std::string> Application::Publish(std::shared_ptr<core::Channel> channel,
                                                         const protocol::Raw& event, std::string excludedSocketID) {
  core::Published published;
  if (channel->IsCache()) {
    published = co_await DeliverCached(channel, event, excludedSocketID);
  } else {
    published = co_await Deliver(*channel, event, excludedSocketID, {});
  }
  std::string error = published.error;
  // A client event published for a socket: its webhook names the sender,
  // which a local fan-out found on its way and a clustered one did not.
  if (error.empty() && utils::IsClientEvent(event.Event) && !published.sender && !excludedSocketID.empty()) {
    published.sender = channel->Find(excludedSocketID);
  }
  if (error.empty() && published.sender && utils::IsClientEvent(event.Event)) {
    co_await OnClientEvent(*channel, event, std::move(published));
  }
  // A channel that a publish found (or made) for nobody does not stay.
  if (channel->RemoveIfEmpty()) RemoveChannel(channel);
  co_return error;
}

boost::asio::awaitable<std::string> Application::PublishClientEvent(std::shared_ptr<core::Channel> channel,
                                                                    const protocol::Raw& event,
                                                                    core::Subscription sender) {
  const std::string_view userID = channel->IsPresence() ? std::string_view(sender.ID()) : std::string_view();
  core::Published published = co_await Deliver(*channel, event, sender.Connection->SocketID.str(), userID);
  if (!published.error.empty()) co_return published.error;
  published.sender = std::move(sender);
  co_await OnClientEvent(*channel, event, std::move(published));
  co_return std::string();
}

boost::asio::awaitable<std::string> Application::Subscribe(std::shared_ptr<core::Channel> channel,
                                                           std::shared_ptr<core::Connection> connection,
                                                           std::string channelData) {
  for (;;) {
    const bool clustered = Clustered();
    Welcome welcome;
    core::Joined joined = channel->Subscribe(connection, channelData, NewsOf(clustered), MemberLimitsOf(*Current()),
                                             WelcomeHold(*channel, *connection, welcome, clustered));
    if (joined.retry) {
      channel = FindOrCreateChannelByChannelID(channel->ID);
      continue;
    }
    if (!joined.error.empty() || !joined.refused.empty()) {
      core::Refuse({.what = core::Refused::subscription,
                    .reason = joined.error.empty() ? core::Reason::limit : core::Reason::invalidData, .appID = AppID,
                    .socketID = connection->SocketID, .channel = channel->ID, .line = joined.error});
      // A refused presence join may have made the channel for nobody.
      if (channel->RemoveIfEmpty()) RemoveChannel(channel);
      // A limit's refusal is told as it is; the socket stays.
      if (!joined.refused.empty()) connection->Publish(RefusalFrame(joined.refused));
      co_return joined.error;
    }
    // A presence join is authorized once its member is decided.
    const bool presence = channel->IsPresence();
    if (channel->IsPresenceOrPrivate() && !presence) connection->MarkAuthorized();
    if (feed::Watching())
      feed::Note({.kind = feed::Kind::subscribed, .appID = AppID, .socketID = connection->SocketID,
                  .channel = channel->ID, .userID = joined.subscription.ID()});
    // A channel that is not presence replies at once, and its cached event
    // follows the reply before the join's subscription count.
    if (!presence && !joined.replied) connection->Publish(joined.reply);
    if (!presence) co_await SendWelcome(*channel, *connection, welcome);
    // Not `clustered ? co_await ... : ...`: g++ 12 miscompiles a co_await
    // in a conditional operand.
    JoinDecided decided;
    if (clustered) {
      decided = co_await AskJoin(*channel, *connection, joined, channelData);
    } else {
      decided = DecideJoin(*channel, joined, co_await boost::asio::this_coro::executor);
    }
    if (decided.refused) {
      co_await RefuseClusterJoin(*channel, *connection);
      co_return std::string();
    }
    if (presence) connection->MarkAuthorized();
    co_await AfterJoin(*channel, *connection, joined, decided, welcome);
    co_return std::string();
  }
}

boost::asio::awaitable<std::string> Application::Unsubscribe(std::shared_ptr<core::Channel> channel,
                                                             std::shared_ptr<core::Connection> connection) {
  const bool clustered = Clustered();
  core::Left left = channel->Unsubscribe(*connection, NewsOf(clustered));
  if (!left.found) co_return "_subscription not found";
  if (feed::Watching())
    feed::Note({.kind = feed::Kind::unsubscribed, .appID = AppID, .socketID = connection->SocketID,
                .channel = channel->ID, .userID = left.removed.ID()});
  if (left.vacated) RemoveChannel(channel);
  std::optional<LeaveDecided> decided;
  if (!clustered) decided = DecideLeave(*channel, left, co_await boost::asio::this_coro::executor);
  co_await AfterLeave(channel, connection->SocketID.str(), std::move(left), std::move(decided));
  co_return std::string();
}

boost::asio::awaitable<void> Application::OnClientEvent(const core::Channel& channel, const protocol::Raw& event,
                                                        core::Published published) {
  std::string error;
  if (!published.data) published.data = json::ParseValue(event.Data, error);  // canonical, so it decodes
  const boost::json::value* data = !published.data || published.data->is_null() ? nullptr : &*published.data;
  co_await hooks_.ClientEvent(channel, *published.sender, event.Event, data);
}

boost::asio::awaitable<void> Application::OnChange(ClusterChange change) {
  for (const auto& user : change.usersRemoved) co_await hooks_.MemberRemoved(change.channel, user);
  for (const auto& user : change.usersAdded) co_await hooks_.MemberAdded(change.channel, user);
  if (change.occupied) co_await hooks_.ChannelOccupied(change.channel);
  if (change.subscriptionCount) co_await hooks_.SubscriptionCount(change.channel, *change.subscriptionCount);
  if (change.vacated) co_await hooks_.ChannelVacated(change.channel);
}

void Application::Report(const boost::asio::any_io_executor& executor, ClusterChange change) {
  if (!Current()->Destination.enabled) return;
  DetachRun(executor, OnChange(std::move(change)));
}

void Application::RelayEvent(std::string_view channel, std::string_view except, const core::Frame& frame,
                             bool cached) const {
  std::string missing;
  if (auto c = FindChannelByChannelID(channel, missing)) c->Relay(frame, except, cached);
}

void Application::RelayMember(std::string_view channel, std::string_view except, const core::Frame& frame,
                              std::uint64_t sequence) const {
  std::string missing;
  if (auto c = FindChannelByChannelID(channel, missing)) c->RelayMember(frame, except, sequence);
}

namespace {

// The channels a list shows for `filter_by_prefix`: those of that kind for
// the three kinds, and every channel for any other prefix.
bool Shown(std::string_view prefix, std::string_view name) {
  if (prefix == "public-") return !utils::IsPresenceChannel(name) && !utils::IsPrivateChannel(name);
  if (prefix == "private-") return utils::IsPrivateChannel(name);
  if (prefix == "presence-") return utils::IsPresenceChannel(name);
  return true;
}

}  // namespace

boost::asio::awaitable<std::vector<ChannelSummary>> Application::ListChannels(std::string prefix,
                                                                             bool users) const {
  std::vector<ChannelSummary> out;
  if (Clustered()) {
    if (auto listed = co_await cluster_->Channels(*this, users)) {
      for (auto& c : *listed) {
        if (Shown(prefix, c.name)) out.push_back(std::move(c));
      }
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      co_return out;
    }
  }
  for (const auto& c : Channels()) {
    if (Shown(prefix, c->ID)) out.push_back(ChannelSummary{c->ID, users ? c->TotalUsers() : 0});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return out;
}

boost::asio::awaitable<ChannelCounts> Application::Counts(std::string name) const {
  if (utils::IsUserChannel(name)) co_return ChannelCounts{};  // counts for nothing the application sees
  if (Clustered()) {
    if (auto counted = co_await cluster_->Counts(*this, name)) co_return *counted;
  }
  std::string missing;
  auto channel = FindChannelByChannelID(name, missing);
  if (!channel) co_return ChannelCounts{};
  co_return ChannelCounts{channel->TotalSubscriptions(), channel->TotalUsers()};
}

boost::asio::awaitable<std::vector<std::string>> Application::Users(std::string name) const {
  if (Clustered()) {
    if (auto users = co_await cluster_->Users(*this, name)) co_return std::move(*users);
  }
  std::string missing;
  auto channel = FindChannelByChannelID(name, missing);
  co_return channel ? channel->UserIDs() : std::vector<std::string>{};
}

std::shared_ptr<Application> NewApplication(const config::Application& entry,
                                            std::shared_ptr<webhooks::Client> client) {
  return std::make_shared<Application>(entry, std::move(client));
}

}  // namespace tarvic::app
