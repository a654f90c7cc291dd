// Cache channels: an API publish on one is kept as its cache, and a new
// subscriber gets the cached event, or pusher:cache_miss, right after its
// subscription_succeeded and before any later event of the channel.
//
// On one node the cache is written in the fan-out's own hold of the
// channel's lock, and read in the join's: a subscriber either joined
// before the publish, and got the event from the fan-out, or after it, and
// gets it from the cache; never both, never neither. When the reply has to
// wait (a presence join awaiting its member webhook, or the cluster), the
// welcome goes after it, unless a cached event reached the socket since
// the join: that one is at least as new as anything the cache could give.
//
// In a cluster Redis keeps the cache, written in the same script as the
// event goes on the bus; a subscriber's look waits until the bus has
// handed this node everything published before it, so the same rule
// holds. While Redis is out of reach, the node's own cache answers: it
// holds the events published through this node.

#include "app/app.hpp"

namespace tarvic::app {

namespace {

// What a subscriber of an empty cache channel gets.
core::Frame MissFrame(std::string_view channel) { return core::FrameOf(CacheMissMessage(channel)); }

}  // namespace

std::function<void(core::Joined&)> Application::WelcomeHold(core::Channel& channel, core::Connection& connection,
                                                            Welcome& welcome, bool clustered) {
  if (!channel.IsCache()) return {};
  return [this, &channel, &connection, &welcome, clustered](core::Joined& joined) {
    // A socket subscribed already gets its reply again, and nothing more.
    if (joined.again) return;
    welcome.due = true;
    welcome.events = channel.CachedEvents();
    const bool waits = clustered || (channel.IsPresence() && Current()->Destination.enabled &&
                                     (joined.userAdded || joined.userReplaced));
    if (waits) return;
    connection.Publish(joined.reply);
    joined.replied = true;
    if (auto cached = cache_.Get(channel.ID)) {
      connection.Publish(core::FrameOf(cached->message));
    } else {
      connection.Publish(MissFrame(channel.ID));
      welcome.missed = cache_.Missed(channel.ID);
    }
    welcome.due = false;
  };
}

boost::asio::awaitable<void> Application::SendWelcome(core::Channel& channel, core::Connection& connection,
                                                      Welcome& welcome) {
  if (!welcome.due) co_return;
  welcome.due = false;
  std::optional<ClusterCache> found;
  if (Clustered()) found = co_await cluster_->Cached(*this, channel.ID, true);
  if (found) welcome.missed = found->message.empty() && found->firstMiss;
  channel.Exclusive(connection.SocketID.str(), [&](bool subscribed) {
    // Gone, or a later cached event has reached it since the join.
    if (!subscribed || channel.CachedEvents() != welcome.events) return;
    std::optional<CachedEvent> cached;
    if (found) {
      if (!found->message.empty()) cached = CachedEvent{std::move(found->message), found->ttl};
    } else {
      cached = cache_.Get(channel.ID);
    }
    if (cached) {
      connection.Publish(core::FrameOf(cached->message));
      return;
    }
    connection.Publish(MissFrame(channel.ID));
    if (!found) welcome.missed = cache_.Missed(channel.ID);
  });
}

boost::asio::awaitable<core::Published> Application::DeliverCached(std::shared_ptr<core::Channel>& channel,
                                                                   const protocol::Raw& event,
                                                                   std::string excludedSocketID) {
  core::Counters::Add(counters.publishes);
  if (Clustered()) {
    core::Published published;
    std::string text = core::EncodeEvent(event, published);
    if (!published.error.empty()) co_return published;
    // Kept here too: the node's own cache answers while Redis is away.
    cache_.Put(channel->ID, text);
    if (co_await cluster_->PublishCached(*this, channel->ID, excludedSocketID, text)) co_return published;
  }
  const std::string name = channel->ID;
  auto keep = [this, &name](const std::string& text) { cache_.Put(name, text); };
  for (;;) {
    core::Published published = channel->Publish(event, excludedSocketID, {}, keep);
    if (!published.retry) co_return published;
    channel = FindOrCreateChannelByChannelID(name);
  }
}

boost::asio::awaitable<std::optional<CachedEvent>> Application::CacheOf(std::string name) {
  if (Clustered()) {
    if (auto found = co_await cluster_->Cached(*this, name, false)) {
      if (found->message.empty()) co_return std::nullopt;
      co_return CachedEvent{std::move(found->message), found->ttl};
    }
  }
  co_return cache_.Get(name);
}

}  // namespace tarvic::app
