#pragma once

// The node's own store of cache channels (utils::IsCacheChannel) for one
// application: each channel's last event published through the HTTP API,
// as its subscribers got it, kept for kCacheLifetime; and the marks that
// say a subscriber found a channel's cache empty, so that its cache_miss
// webhook goes out once until the channel is filled again.
//
// Memory is bounded: an entry lives kCacheLifetime at most, expired
// entries are swept on every call, and past kMaxCachedEvents events (or
// kMaxCachedBytes of them) or kMaxMissMarks marks the oldest goes first.
// In a cluster, Redis holds the cache; this store is the fall-back while
// Redis is out of reach.
//
// Thread-safe; its lock is taken under a channel's and takes nothing else.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvic::app {

inline constexpr std::chrono::milliseconds kCacheLifetime = std::chrono::minutes(30);
inline constexpr std::size_t kMaxCachedEvents = 10000;
inline constexpr std::size_t kMaxCachedBytes = std::size_t(64) << 20;
inline constexpr std::size_t kMaxMissMarks = 10000;

// A cached event: its message text as subscribers got it, and how long it
// is kept yet.
struct CachedEvent {
  std::string message;
  std::chrono::milliseconds ttl{0};
};

class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is the steady clock unless a test gives its own.
  explicit Cache(Clock clock = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Keeps `message` as the channel's last event, in place of any, and takes
  // its miss mark away.
  void Put(std::string_view channel, std::string message);
  std::optional<CachedEvent> Get(std::string_view channel);
  // A subscriber found the channel's cache empty: true when no mark was
  // there, which sets one (its webhook is due); false while one stands.
  bool Missed(std::string_view channel);

  std::size_t Events();
  std::size_t Marks();

 private:
  using Time = std::chrono::steady_clock::time_point;
  // Names in the order they were written, which is the order they expire
  // in, since every entry lives as long.
  struct Entry {
    std::string message;  // empty for a mark
    Time expires;
    std::list<std::string>::iterator at;
  };
  struct Table {
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> order;
    std::size_t bytes = 0;

    void Put(std::string_view name, std::string message, Time expires);
    void Erase(std::unordered_map<std::string, Entry>::iterator it);
    // Drops the expired entries, then the oldest while past the bounds.
    void Trim(Time now, std::size_t maxEntries, std::size_t maxBytes);
  };

  Time Now() const;

  Clock clock_;
  std::mutex lock_;
  Table events_;
  Table marks_;
};

// {"event":"pusher:cache_miss","channel":"<name>"}: what a subscriber of an
// empty cache channel gets.
std::string CacheMissMessage(std::string_view channel);

// The exact JSON text of the "data" of an event's message text; "null" when
// it has none.
std::string MessageData(std::string_view message);

}  // namespace tarvic::app
