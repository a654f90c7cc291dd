/*
 * Tells subscription counts for channels of this node by asking a Redis script, at once or after a
 * wait. A node's channel entry is decoded and filtered, then at most one coroutine per channel
 * sleeps, runs the script and reports a count that was told. The script's reply also sets the next
 * wait, so the coroutine loops until that is zero. Pending checks are shared through countChecks_.
 */
#include "cluster/count.hpp"

#include "app/app.hpp"
#include "cluster/broker.hpp"
#include "cluster/bus.hpp"
#include "protocol/events.hpp"
#include "utils/utils.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvic::cluster {

namespace asio = boost::asio;
using io::RedisReply;

std::pair<std::string, std::string> CountParts(const app::Application& application, std::string_view channel) {
  // Callers test only the first string for empty, so it alone carries the refusal.
  if (utils::IsPresenceChannel(channel) || !application.Current()->SubscriptionCount) return {};
  return protocol::SubscriptionCountParts(channel);
}

// With `at` 0, a reply of {1, 42, 5000} gives told, a count of 42 and a wait of 5000 ms.
app::ClusterCount ReadCount(const RedisReply& reply, std::size_t at, std::chrono::milliseconds& wait) {
  wait = std::chrono::milliseconds(0);
  if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() < at + 3) return {};
  auto integer = [&](std::size_t i) {
    const RedisReply& e = reply.elements[i];
    // A negative number becomes 0, since the cast to size_t would turn it into a huge count.
    return e.kind == RedisReply::Kind::kInteger ? std::max<long long>(0, e.integer) : 0;
  };
  wait = std::chrono::milliseconds(integer(at + 2));
  return app::ClusterCount{integer(at) == 1, static_cast<std::size_t>(integer(at + 1))};
}

namespace {

// Whether the channel of a node's channel entry is counted: its
// application counts and it is not presence.
bool Counted(const app::Storage& store, std::string_view entry, std::string& appID, std::string& channel) {
  std::string_view field;
  // TakeField advances this function's own view, so what is left is the channel: "3:approom" gives
  // "app" and "room".
  if (!TakeField(entry, field)) return false;
  appID = std::string(field);
  channel = std::string(entry);
  auto found = store.GetAppByAppID(appID);
  return found.application && !CountParts(*found.application, channel).first.empty();
}

}  // namespace

void Broker::CheckCountSoon(std::string entry) {
  std::string appID, channel;
  // The wait is 1 ms because CheckCount's loop does nothing for a wait of zero.
  if (Counted(*store_, entry, appID, channel)) CheckCountLater(std::move(appID), std::move(channel), std::chrono::milliseconds(1));
}

asio::awaitable<std::vector<std::string>> Broker::CountedChannels(std::string node, bool live) {
  std::vector<std::string> out;
  bool any = false;
  // Spares the Redis calls when no application counts.
  for (const auto& application : store_->Applications()) any = any || application->Current()->SubscriptionCount;
  if (!any) co_return out;
  if (!live) {
    std::vector<std::string> exists{"EXISTS", Key("heartbeat:" + node)};
    RedisReply alive = co_await Command(std::move(exists));
    // A node not known to be live is skipped while its heartbeat key exists, and also when the
    // reply is no integer.
    if (alive.kind != RedisReply::Kind::kInteger || alive.integer != 0) co_return out;
  }
  std::vector<std::string> members{"SMEMBERS", Key("node-channels:" + node)};
  RedisReply held = co_await Command(std::move(members));
  for (auto& e : held.elements) {
    std::string appID, channel;
    if (Counted(*store_, e.text, appID, channel)) out.push_back(std::move(e.text));
  }
  co_return out;
}

void Broker::CheckCountLater(std::string appID, std::string channel, std::chrono::milliseconds wait) {
  std::string entry;
  AppendField(entry, appID);
  entry += channel;
  // One check on its way per channel on this node; the script decides for
  // the cluster.
  if (!countChecks_.insert(entry).second) return;
  asio::co_spawn(executor_, CheckCount(std::move(appID), std::move(channel), wait, std::move(entry)), asio::detached);
}

asio::awaitable<void> Broker::CheckCount(std::string appID, std::string channel, std::chrono::milliseconds wait,
                                         std::string entry) {
  asio::steady_timer timer(executor_);
  while (wait.count() > 0) {
    timer.expires_after(wait);
    // as_tuple returns a timer error as a value instead of throwing, so the erase at the end is
    // still reached.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    wait = std::chrono::milliseconds(0);
    // Leaves by break, not co_return, because an entry left in countChecks_ would block later
    // checks of the channel.
    if (!co_await Ready()) break;
    // Looked up again on each pass, as the application may have gone or stopped counting during
    // the wait.
    auto found = store_->GetAppByAppID(appID);
    if (!found.application) break;
    auto [head, tail] = CountParts(*found.application, channel);
    if (head.empty()) break;
    std::vector<std::string> args{channel, std::move(head), std::move(tail)};
    RedisReply reply = co_await Eval(Script::kCount, appID, std::move(args));
    app::ClusterCount count = ReadCount(reply, 0, wait);
    if (count.told) {
      app::ClusterChange change;
      change.channel = channel;
      change.subscriptionCount = count.count;
      Report(appID, std::move(change));
    }
  }
  countChecks_.erase(entry);
}

}  // namespace tarvic::cluster
