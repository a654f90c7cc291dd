/*
 * Checks the cache of last events and the marks that keep a miss from being reported twice:
 * lifetimes, bounds on count and bytes, and which entry goes first. Time comes from a clock in
 * Fixture, so expiry is tested by moving a variable, without sleeping. The last test covers the
 * message helpers and the naming rule for cache channels.
 */
#include "app/cache.hpp"

#include "utils/utils.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvic::app {
namespace {

using namespace std::chrono_literals;

// A cache on a clock the test moves.
struct Fixture {
  // The cache reads this member through a captured pointer to the fixture, so a Fixture must stay
  // where it was built.
  std::chrono::steady_clock::time_point now{};
  Cache cache{[this] { return now; }};
};

TEST(Cache, KeepsTheLastEventForItsLifetime) {
  Fixture f;
  EXPECT_FALSE(f.cache.Get("cache-a"));
  f.cache.Put("cache-a", "first");
  f.cache.Put("cache-a", "second");
  f.now += 10min;
  auto got = f.cache.Get("cache-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "second");
  EXPECT_EQ(got->ttl, kCacheLifetime - 10min);
  EXPECT_FALSE(f.cache.Get("cache-b"));
  // A rewrite starts the lifetime again.
  f.cache.Put("cache-a", "third");
  // The end of the lifetime is exclusive: one millisecond before it the event is still served with
  // a ttl of 1ms, and exactly at it the event is gone.
  f.now += kCacheLifetime - 1ms;
  ASSERT_TRUE(f.cache.Get("cache-a"));
  EXPECT_EQ(f.cache.Get("cache-a")->ttl, 1ms);
  f.now += 1ms;
  EXPECT_FALSE(f.cache.Get("cache-a"));
  EXPECT_EQ(f.cache.Events(), 0u) << "the expired entry is swept, not only hidden";
}

// Missed returns true when it sets a new mark and false when one is already there.
TEST(Cache, AMissIsReportedOnceUntilTheChannelIsFilled) {
  Fixture f;
  EXPECT_TRUE(f.cache.Missed("cache-a"));
  EXPECT_FALSE(f.cache.Missed("cache-a"));
  EXPECT_TRUE(f.cache.Missed("cache-b")) << "marks are per channel";
  f.cache.Put("cache-a", "e");
  // The mark left is the one of cache-b, as Put removed that of cache-a.
  EXPECT_EQ(f.cache.Marks(), 1u);
  EXPECT_TRUE(f.cache.Missed("cache-a")) << "a publish takes the mark away";
  // A mark lasts as long as a cached event would.
  f.now += kCacheLifetime;
  EXPECT_EQ(f.cache.Marks(), 0u);
  EXPECT_TRUE(f.cache.Missed("cache-b"));
}

TEST(Cache, TheOldestGoesPastTheBounds) {
  Fixture f;
  // The loop stores one event more than the bound, which pushes out cache-0 alone.
  for (std::size_t i = 0; i <= kMaxCachedEvents; ++i) {
    f.cache.Put("cache-" + std::to_string(i), "e");
    f.now += 1ms;
  }
  EXPECT_EQ(f.cache.Events(), kMaxCachedEvents);
  EXPECT_FALSE(f.cache.Get("cache-0"));
  EXPECT_TRUE(f.cache.Get("cache-1"));
  // A rewrite makes an entry the newest again.
  f.cache.Put("cache-1", "again");
  // Rewriting cache-1 moved it behind cache-2, so this new entry pushes out cache-2.
  f.cache.Put("cache-x", "e");
  EXPECT_TRUE(f.cache.Get("cache-1"));
  EXPECT_FALSE(f.cache.Get("cache-2"));

  for (std::size_t i = 0; i <= kMaxMissMarks; ++i) f.cache.Missed("cache-m" + std::to_string(i));
  EXPECT_EQ(f.cache.Marks(), kMaxMissMarks);
  EXPECT_TRUE(f.cache.Missed("cache-m0")) << "the oldest mark went";
}

TEST(Cache, BytesAreBoundedToo) {
  Fixture f;
  const std::string big(1 << 20, 'x');
  // An estimate, counting 16 bytes per entry beside the message, so the number kept is checked as
  // a range. The newest entry must survive.
  const std::size_t fit = kMaxCachedBytes / (big.size() + 16);
  for (std::size_t i = 0; i < fit + 8; ++i) f.cache.Put("cache-" + std::to_string(i), big);
  EXPECT_LT(f.cache.Events(), fit + 8);
  EXPECT_GE(f.cache.Events(), fit - 1);
  EXPECT_TRUE(f.cache.Get("cache-" + std::to_string(fit + 7)));
}

TEST(Cache, MessagesAndNames) {
  EXPECT_EQ(CacheMissMessage("cache-<a>"), "{\"event\":\"pusher:cache_miss\",\"channel\":\"cache-\\u003ca\\u003e\"}\n");
  // MessageData returns the raw JSON of data: a string keeps its quotes and escapes, an object
  // stays an object.
  EXPECT_EQ(MessageData("{\"event\":\"e\",\"channel\":\"cache-a\",\"data\":\"{\\\"x\\\":1}\"}\n"), "\"{\\\"x\\\":1}\"");
  EXPECT_EQ(MessageData("{\"event\":\"e\",\"channel\":\"cache-a\",\"data\":{\"x\":1}}\n"), "{\"x\":1}");
  struct Case {
    const char* name;
    bool cache;
  };
  // "cache-" counts at the start of the name or right after a private-, private-encrypted- or
  // presence- prefix, not further in.
  const Case cases[] = {{"cache-a", true},          {"private-cache-a", true},  {"private-encrypted-cache-a", true},
                        {"presence-cache-a", true}, {"cache", false},           {"my-cache-a", false},
                        {"private-a", false},       {"presence-a-cache-", false}, {"private-encrypted-a", false}};
  for (const auto& c : cases) EXPECT_EQ(utils::IsCacheChannel(c.name), c.cache) << c.name;
}

}  // namespace
}  // namespace tarvic::app
