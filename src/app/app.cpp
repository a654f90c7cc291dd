#include "app/app.hpp"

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
      URLWebHook(std::move(webHookURL)) {}

void Application::Connect(std::shared_ptr<connection::Connection> connection) {
  LOG(INFO) << "adding a new Connection " << connection->SocketID << " to Application " << Name;
  metrics::Counters::Add(counters.connectionsOpened);
  std::unique_lock hold(lock_);
  connections_.erase(connection->SocketID);  // a key must view its own entry's ID
  std::string_view key = connection->SocketID;
  connections_.emplace(key, std::move(connection));
}

std::shared_ptr<connection::Connection> Application::FindConnection(std::string_view socketID,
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

// Listener runs that nobody waits for: those of the sockets that ended.
std::atomic<std::size_t> detachedRuns{0};

}  // namespace

std::size_t DetachedListenerRuns() { return detachedRuns.load(std::memory_order_acquire); }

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
  std::vector<std::pair<std::shared_ptr<channel::Channel>, channel::Leave>> left;
  for (const std::string& name : connection->JoinedChannels()) {
    std::string missing;
    auto channel = FindChannelByChannelID(name, missing);
    if (!channel) continue;
    channel::Leave leave = channel->TakeOut(*connection);
    if (!leave.found) continue;
    if (leave.emptied) RemoveChannel(channel);
    if (leave.userLeft || leave.emptied) left.emplace_back(std::move(channel), std::move(leave));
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
  // is left to wait for them, and a slow endpoint holds no channel up.
  auto executor = co_await boost::asio::this_coro::executor;
  for (auto& [channel, leave] : left) {
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<channel::Channel> c, channel::Leave l) -> boost::asio::awaitable<void> {
          co_await c->RunLeft(l);
        }(std::move(channel), std::move(leave)),
        [](std::exception_ptr) { detachedRuns.fetch_sub(1, std::memory_order_acq_rel); });
  }
}

void Application::ShutdownConnections() {
  std::vector<std::shared_ptr<connection::Connection>> all;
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

std::shared_ptr<channel::Channel> Application::FindChannelByChannelID(std::string_view name,
                                                                      std::string& error) const {
  std::shared_lock hold(lock_);
  auto it = channels_.find(name);
  if (it == channels_.end() || it->second->Removed()) {
    error = "channel does not exists";
    return nullptr;
  }
  return it->second;
}

std::vector<channel::Option> Application::ChannelOptions() {
  // The application outlives its channels: the listeners hold it by pointer.
  return {
      channel::WithChannelOccupiedListener(
          [this](channel::Channel& c, const subscription::Subscription&) { return TriggerChannelOccupiedHook(c); }),
      channel::WithChannelVacatedListener(
          [this](channel::Channel& c, const subscription::Subscription&) { return TriggerChannelVacatedHook(c); }),
      channel::WithMemberAddedListener(
          [this](channel::Channel& c, const subscription::Subscription& s) { return TriggerMemberAddedHook(c, s); }),
      channel::WithMemberRemovedListener(
          [this](channel::Channel& c, const subscription::Subscription& s) { return TriggerMemberRemovedHook(c, s); }),
      channel::WithClientEventListener([this](channel::Channel& c, const subscription::Subscription& s,
                                              const std::string& event, const boost::json::value* data) {
        return TriggerClientEventHook(c, s, event, data);
      }),
  };
}

std::shared_ptr<channel::Channel> Application::FindOrCreateChannelByChannelID(const std::string& name) {
  {
    std::shared_lock hold(lock_);
    auto it = channels_.find(name);
    if (it != channels_.end() && !it->second->Removed()) return it->second;
  }
  std::shared_ptr<channel::Channel> created;
  {
    std::unique_lock hold(lock_);
    auto it = channels_.find(name);
    if (it != channels_.end()) {
      if (!it->second->Removed()) return it->second;
      channels_.erase(it);  // a removed channel on its way out: the new one takes its name
    }
    if (!listeners_) listeners_ = channel::NewListeners(ChannelOptions());
    created = channel::New(name, listeners_);
    channels_.emplace(std::string_view(created->ID), created);
  }
  LOG(INFO) << "adding a new Channel " << name << " to Application " << Name;
  return created;
}

void Application::RemoveChannel(const std::shared_ptr<channel::Channel>& channel) {
  LOG(INFO) << "remove the Channel " << channel->ID << " from Application " << Name;
  std::unique_lock hold(lock_);
  auto it = channels_.find(channel->ID);
  if (it != channels_.end() && it->second == channel) channels_.erase(it);
}

template <class Keep>
std::vector<std::shared_ptr<channel::Channel>> Application::ListChannels(Keep keep) const {
  std::shared_lock hold(lock_);
  std::vector<std::shared_ptr<channel::Channel>> out;
  for (const auto& [name, c] : channels_) {
    if (!c->Removed() && keep(*c)) out.push_back(c);
  }
  return out;
}

std::vector<std::shared_ptr<channel::Channel>> Application::Channels() const {
  return ListChannels([](const channel::Channel&) { return true; });
}
std::vector<std::shared_ptr<channel::Channel>> Application::PresenceChannels() const {
  return ListChannels([](const channel::Channel& c) { return c.IsPresence(); });
}
std::vector<std::shared_ptr<channel::Channel>> Application::PrivateChannels() const {
  return ListChannels([](const channel::Channel& c) { return c.IsPrivate(); });
}
std::vector<std::shared_ptr<channel::Channel>> Application::PublicChannels() const {
  return ListChannels([](const channel::Channel& c) { return c.IsPublic(); });
}

boost::asio::awaitable<std::string> Application::Publish(std::shared_ptr<channel::Channel> channel,
                                                         const events::Raw& event, std::string excludedSocketID) {
  metrics::Counters::Add(counters.publishes);
  std::string error = co_await channel->Publish(event, excludedSocketID);
  // A channel that a publish found (or made) for nobody does not stay.
  if (channel->RemoveIfEmpty()) RemoveChannel(channel);
  co_return error;
}

boost::asio::awaitable<std::string> Application::Subscribe(std::shared_ptr<channel::Channel> channel,
                                                           std::shared_ptr<connection::Connection> connection,
                                                           std::string channelData) {
  for (;;) {
    channel::Result result = co_await channel->Subscribe(connection, channelData);
    if (!result.retry) {
      // A refused presence join may have made the channel for nobody.
      if (!result.error.empty() && channel->RemoveIfEmpty()) RemoveChannel(channel);
      co_return result.error;
    }
    channel = FindOrCreateChannelByChannelID(channel->ID);
  }
}

boost::asio::awaitable<std::string> Application::Unsubscribe(std::shared_ptr<channel::Channel> channel,
                                                             std::shared_ptr<connection::Connection> connection) {
  channel::Result result = co_await channel->Unsubscribe(*connection);
  if (result.emptied) RemoveChannel(channel);
  co_return result.error;
}

std::shared_ptr<Application> NewApplication(std::string name, std::string appID, std::string key,
                                            std::string secret, bool onlySSL, bool enabled, bool userEvents,
                                            bool webHooks, std::string webHookURL) {
  return std::make_shared<Application>(std::move(name), std::move(appID), std::move(key), std::move(secret),
                                       onlySSL, enabled, userEvents, webHooks, std::move(webHookURL));
}

}  // namespace tarvic::app
