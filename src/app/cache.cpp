/*
 * Keeps two tables of the same shape, events and miss marks, each pairing a hash map for look-up
 * with a list in write order. Storing an event clears the channel's mark, so the next miss counts
 * as a first one again. Expiry has no timer: the public calls trim the tables they read or fill,
 * under the one lock.
 */
#include "app/cache.hpp"

#include "json/decode.hpp"
#include "json/encode.hpp"

#include <cstdint>
#include <vector>

namespace tarvic::app {

Cache::Cache(Clock clock) : clock_(std::move(clock)) {}

Cache::Time Cache::Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

void Cache::Table::Put(std::string_view name, std::string message, Time expires) {
  auto it = entries.find(std::string(name));
  if (it != entries.end()) Erase(it);
  // Rewriting a name moves it to the back, so the front stays the oldest write.
  order.emplace_back(name);
  // Counted before the move below empties `message`.
  bytes += name.size() + message.size();
  entries.emplace(order.back(), Entry{std::move(message), expires, std::prev(order.end())});
}

void Cache::Table::Erase(std::unordered_map<std::string, Entry>::iterator it) {
  bytes -= it->first.size() + it->second.message.size();
  // The list node goes first, since its iterator is stored in the map entry erased next.
  order.erase(it->second.at);
  entries.erase(it);
}

void Cache::Table::Trim(Time now, std::size_t maxEntries, std::size_t maxBytes) {
  while (!order.empty()) {
    auto it = entries.find(order.front());
    if (it->second.expires > now && entries.size() <= maxEntries && bytes <= maxBytes) return;
    Erase(it);
  }
}

void Cache::Put(std::string_view channel, std::string message) {
  const Time now = Now();
  std::lock_guard hold(lock_);
  events_.Put(channel, std::move(message), now + kCacheLifetime);
  if (auto it = marks_.entries.find(std::string(channel)); it != marks_.entries.end()) marks_.Erase(it);
  // Trimming after the insert means a message that alone exceeds kMaxCachedBytes pushes out every
  // event, itself included.
  events_.Trim(now, kMaxCachedEvents, kMaxCachedBytes);
}

std::optional<CachedEvent> Cache::Get(std::string_view channel) {
  const Time now = Now();
  std::lock_guard hold(lock_);
  events_.Trim(now, kMaxCachedEvents, kMaxCachedBytes);
  auto it = events_.entries.find(std::string(channel));
  if (it == events_.entries.end()) return std::nullopt;
  return CachedEvent{it->second.message,
                     std::chrono::duration_cast<std::chrono::milliseconds>(it->second.expires - now)};
}

bool Cache::Missed(std::string_view channel) {
  const Time now = Now();
  std::lock_guard hold(lock_);
  // Without this first sweep, an expired mark would still suppress the webhook.
  marks_.Trim(now, kMaxMissMarks, SIZE_MAX);
  if (marks_.entries.count(std::string(channel))) return false;
  marks_.Put(channel, {}, now + kCacheLifetime);
  marks_.Trim(now, kMaxMissMarks, SIZE_MAX);
  return true;
}

std::size_t Cache::Events() {
  std::lock_guard hold(lock_);
  events_.Trim(Now(), kMaxCachedEvents, kMaxCachedBytes);
  return events_.entries.size();
}

std::size_t Cache::Marks() {
  std::lock_guard hold(lock_);
  marks_.Trim(Now(), kMaxMissMarks, SIZE_MAX);
  return marks_.entries.size();
}

std::string CacheMissMessage(std::string_view channel) {
  std::string out = "{\"event\":\"pusher:cache_miss\",\"channel\":";
  json::AppendString(out, channel);
  out += "}\n";
  return out;
}

std::string MessageData(std::string_view message) {
  std::vector<json::Member> members;
  std::string error;
  std::string data = "null";
  if (!json::ReadMembers(message, members, error)) return data;
  for (const auto& m : members) {
    // The last "data" wins if repeated; a string keeps its quotes.
    if (m.name == "data") data = std::string(m.raw);
  }
  return data;
}

}  // namespace tarvic::app
