#include "app/app.hpp"

#include "json/decode.hpp"
#include "utils/utils.hpp"

#include <glog/logging.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>

namespace tarvic::app {

Application::Application(std::string name, std::string appID, std::string key, std::string secret, bool onlySSL,
                         bool enabled, bool userEvents, bool webHooks, std::string webHookURL)
    : Name(std::move(name)),
      AppID(std::move(appID)),
      Key(std::move(key)),
      Secret(std::move(secret)),
      OnlySSL(onlySSL),
      Enabled(enabled),
      UserEvents(userEvents),
      WebHooks(webHooks),
      URLWebHook(std::move(webHookURL)),
      webhooks_(webhooks::NewDestination(Name, Key, Secret, WebHooks, URLWebHook, counters)) {}

void Application::Connect(std::shared_ptr<core::Connection> connection) {
  LOG(INFO) << "adding a new Connection " << connection->SocketID << " to Application " << Name;
  core::Counters::Add(counters.connectionsOpened);
  std::unique_lock hold(lock_);
  connections_.erase(connection->SocketID);  // a key must view its own entry's ID
  std::string_view key = connection->SocketID;
  connections_.emplace(key, std::move(connection));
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

}  // namespace

std::size_t DetachedWebhookRuns() { return detachedRuns.load(std::memory_order_acquire); }

boost::asio::awaitable<void> Application::Disconnect(std::string socketID) {
  LOG(INFO) << "disconnecting socket " << socketID;
  std::string error;
  auto connection = FindConnection(socketID, error);
  if (!connection) {
    LOG(INFO) << "socket not found, " << error;
    co_return;
  }
  // The socket leaves every channel at once: the other members hear of it
  // and the queries stop showing it before any webhook is posted.
  std::vector<std::pair<std::shared_ptr<core::Channel>, core::Left>> left;
  for (const std::string& name : connection->JoinedChannels()) {
    std::string missing;
    auto channel = FindChannelByChannelID(name, missing);
    if (!channel) continue;
    core::Left leave = channel->Unsubscribe(*connection);
    if (!leave.found) continue;
    if (leave.vacated) RemoveChannel(channel);
    if (leave.userRemoved || leave.vacated) left.emplace_back(std::move(channel), std::move(leave));
  }
  // Counted before the socket goes: a shutdown that sees no socket left
  // sees these runs instead.
  detachedRuns.fetch_add(left.size(), std::memory_order_acq_rel);
  {
    std::unique_lock hold(lock_);
    auto it = connections_.find(socketID);
    if (it != connections_.end() && it->second == connection) connections_.erase(it);
  }
  // Their webhooks go out side by side, each within its own limit: nobody
  // is left to wait for them, and a slow endpoint holds no channel up. The
  // application outlives every run (a shutdown waits for them).
  auto executor = co_await boost::asio::this_coro::executor;
  for (auto& [channel, leave] : left) {
    boost::asio::co_spawn(
        executor,
        [](Application& application, std::shared_ptr<core::Channel> c,
           core::Left l) -> boost::asio::awaitable<void> { co_await application.OnLeft(*c, l); }(
            *this, std::move(channel), std::move(leave)),
        [](std::exception_ptr) { detachedRuns.fetch_sub(1, std::memory_order_acq_rel); });
  }
}

void Application::ShutdownConnections() {
  std::vector<std::shared_ptr<core::Connection>> all;
  {
    std::shared_lock hold(lock_);
    for (const auto& [id, c] : connections_) all.push_back(c);
  }
  for (const auto& c : all) c->Shutdown();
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
  LOG(INFO) << "adding a new Channel " << name << " to Application " << Name;
  return created;
}

void Application::RemoveChannel(const std::shared_ptr<core::Channel>& channel) {
  LOG(INFO) << "remove the Channel " << channel->ID << " from Application " << Name;
  std::unique_lock hold(lock_);
  auto it = channels_.find(channel->ID);
  if (it != channels_.end() && it->second == channel) channels_.erase(it);
}

template <class Keep>
std::vector<std::shared_ptr<core::Channel>> Application::ListChannels(Keep keep) const {
  std::shared_lock hold(lock_);
  std::vector<std::shared_ptr<core::Channel>> out;
  for (const auto& [name, c] : channels_) {
    if (!c->Removed() && keep(*c)) out.push_back(c);
  }
  return out;
}

std::vector<std::shared_ptr<core::Channel>> Application::Channels() const {
  return ListChannels([](const core::Channel&) { return true; });
}
std::vector<std::shared_ptr<core::Channel>> Application::PresenceChannels() const {
  return ListChannels([](const core::Channel& c) { return c.IsPresence(); });
}
std::vector<std::shared_ptr<core::Channel>> Application::PrivateChannels() const {
  return ListChannels([](const core::Channel& c) { return c.IsPrivate(); });
}
std::vector<std::shared_ptr<core::Channel>> Application::PublicChannels() const {
  return ListChannels([](const core::Channel& c) { return c.IsPublic(); });
}

boost::asio::awaitable<std::string> Application::Publish(std::shared_ptr<core::Channel> channel,
                                                         const protocol::Raw& event, std::string excludedSocketID) {
  core::Counters::Add(counters.publishes);
  core::Published published = channel->Publish(event, excludedSocketID);
  if (published.error.empty() && published.sender && utils::IsClientEvent(event.Event)) {
    co_await OnClientEvent(*channel, event, std::move(published));
  }
  // A channel that a publish found (or made) for nobody does not stay.
  if (channel->RemoveIfEmpty()) RemoveChannel(channel);
  co_return published.error;
}

boost::asio::awaitable<std::string> Application::Subscribe(std::shared_ptr<core::Channel> channel,
                                                           std::shared_ptr<core::Connection> connection,
                                                           std::string channelData) {
  for (;;) {
    core::Joined joined = channel->Subscribe(connection, channelData);
    if (joined.retry) {
      channel = FindOrCreateChannelByChannelID(channel->ID);
      continue;
    }
    if (!joined.error.empty()) {
      // A refused presence join may have made the channel for nobody.
      if (channel->RemoveIfEmpty()) RemoveChannel(channel);
      co_return joined.error;
    }
    co_await OnJoined(*channel, *connection, joined);
    co_return std::string();
  }
}

boost::asio::awaitable<std::string> Application::Unsubscribe(std::shared_ptr<core::Channel> channel,
                                                             std::shared_ptr<core::Connection> connection) {
  core::Left left = channel->Unsubscribe(*connection);
  if (!left.found) co_return "_subscription not found";
  if (left.vacated) RemoveChannel(channel);
  co_await OnLeft(*channel, left);
  co_return std::string();
}

// The member webhooks are awaited before the joining socket hears its
// reply, and the occupied one after it.
boost::asio::awaitable<void> Application::OnJoined(const core::Channel& channel,
                                                   core::Connection& connection,
                                                   const core::Joined& joined) {
  if (joined.userReplaced) co_await TriggerMemberRemovedHook(channel, joined.replaced);
  if (joined.userAdded) co_await TriggerMemberAddedHook(channel, joined.subscription);
  // Members who joined while a webhook was awaited have been announced to
  // this socket already: its member list must name them too.
  const bool waited = WebHooks && (joined.userReplaced || joined.userAdded);
  connection.Publish(waited ? channel.SubscriptionSucceeded() : joined.reply);
  if (joined.occupied) co_await TriggerChannelOccupiedHook(channel);
}

boost::asio::awaitable<void> Application::OnLeft(const core::Channel& channel, const core::Left& left) {
  if (left.userRemoved) co_await TriggerMemberRemovedHook(channel, left.removed);
  if (left.vacated) co_await TriggerChannelVacatedHook(channel);
}

boost::asio::awaitable<void> Application::OnClientEvent(const core::Channel& channel, const protocol::Raw& event,
                                                        core::Published published) {
  std::string error;
  if (!published.data) published.data = json::ParseValue(event.Data, error);  // canonical, so it decodes
  const boost::json::value* data = !published.data || published.data->is_null() ? nullptr : &*published.data;
  co_await TriggerClientEventHook(channel, *published.sender, event.Event, data);
}

std::shared_ptr<Application> NewApplication(std::string name, std::string appID, std::string key,
                                            std::string secret, bool onlySSL, bool enabled, bool userEvents,
                                            bool webHooks, std::string webHookURL) {
  return std::make_shared<Application>(std::move(name), std::move(appID), std::move(key), std::move(secret),
                                       onlySSL, enabled, userEvents, webHooks, std::move(webHookURL));
}

}  // namespace tarvic::app
