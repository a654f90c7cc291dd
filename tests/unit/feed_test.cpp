/*
 * Checks the path of a happening from Note, through the filter of each watcher, into that
 * watcher's bounded queue and out through Take as event text. The watchers are registered for the
 * whole process, so a test that calls Watch must also call Unwatch, or a later Watching() or
 * watcher limit check would see what it left behind. The last test runs noting and reading threads
 * together and balances what was shown and dropped against what was noted.
 */
#include "feed/feed.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace tarvic::feed {
namespace {

Watcher::Text TextOf(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::vector<std::string> Texts(const Watcher::Batch& batch) {
  std::vector<std::string> out;
  for (const auto& t : batch.texts) out.push_back(*t);
  return out;
}

// The JSON object of one event text ("data: {...}\n\n").
boost::json::object Decoded(const std::string& text) {
  EXPECT_TRUE(text.starts_with("data: ")) << text;
  EXPECT_TRUE(text.ends_with("}\n\n")) << text;
  // Skips the six characters of "data: "; the two newlines at the end are whitespace to the JSON
  // parser.
  return boost::json::parse(text.substr(6)).as_object();
}

TEST(FeedWatcher, AFullQueueDropsWhatComesAndCountsIt) {
  Watcher byCount({}, Bounds{.happenings = 3, .bytes = 1 << 20}, [] {});
  for (const char* s : {"a", "b", "c", "d", "e"}) byCount.Offer(TextOf(s));
  Watcher::Batch first = byCount.Take();
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(first.dropped, 2u);
  // Drops are told once; a taken queue has room again.
  byCount.Offer(TextOf("f"));
  Watcher::Batch second = byCount.Take();
  EXPECT_EQ(Texts(second), (std::vector<std::string>{"f"}));
  EXPECT_EQ(second.dropped, 0u);

  Watcher byBytes({}, Bounds{.happenings = 100, .bytes = 10}, [] {});
  // The first text leaves 5 of the 10 bytes, so the one of 6 is dropped, yet the one of 4 after it
  // still fits, for 9 in all. A drop does not shut the queue to smaller texts.
  for (const char* s : {"12345", "123456", "1234"}) byBytes.Offer(TextOf(s));
  Watcher::Batch taken = byBytes.Take();
  EXPECT_EQ(Texts(taken), (std::vector<std::string>{"12345", "1234"}));
  EXPECT_EQ(taken.dropped, 1u);
}

TEST(FeedWatcher, WakesOnlyAReaderThatFoundNothing) {
  int wakes = 0;
  // Only a Take that finds nothing arms the wake-up, and the first offer after it uses it up. So x
  // wakes and y does not, and the Take that returns both leaves it unarmed until the next empty
  // one.
  Watcher watcher({}, Bounds{}, [&] { ++wakes; });
  watcher.Offer(TextOf("before the first look"));
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(watcher.Take().texts.size(), 1u);
  EXPECT_TRUE(watcher.Take().empty());
  watcher.Offer(TextOf("x"));
  watcher.Offer(TextOf("y"));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(watcher.Take().texts.size(), 2u);
  EXPECT_TRUE(watcher.Take().empty());
  watcher.Offer(TextOf("z"));
  EXPECT_EQ(wakes, 2);
}

TEST(Feed, NotesGoToTheWatchersTheyMatchEncodedOnce) {
  EXPECT_FALSE(Watching());
  auto any = Watch({}, [] {});
  auto shop = Watch({.appID = "2"}, [] {});
  ASSERT_TRUE(any && shop);
  EXPECT_TRUE(Watching());
  Note({.kind = Kind::connected, .appID = "1", .socketID = "1.1"});
  Note({.kind = Kind::connected, .appID = "2", .socketID = "2.2"});
  Watcher::Batch all = any->Take(), two = shop->Take();
  ASSERT_EQ(all.texts.size(), 2u);
  ASSERT_EQ(two.texts.size(), 1u);
  // Texts are shared pointers, so this compares addresses and would fail for two equal strings
  // encoded apart.
  EXPECT_EQ(all.texts[1], two.texts[0]);  // the same text, not a copy
  EXPECT_EQ(Decoded(*two.texts[0]).at("socket_id").as_string(), "2.2");

  std::vector<std::shared_ptr<Watcher>> more;
  while (auto w = Watch({}, [] {})) more.push_back(w);
  // Watch returns null once the limit is reached, which ends the loop above; the two watchers made
  // earlier count towards it.
  EXPECT_EQ(more.size(), kMaxWatchers - 2);
  for (const auto& w : more) Unwatch(w);
  Unwatch(any);
  Unwatch(shop);
  EXPECT_FALSE(Watching());
}

TEST(ConsoleHappening, FiltersByApplicationAndChannel) {
  const std::vector<std::string> left{"a", "private-b;c"};
  const Happening connected{.kind = Kind::connected, .appID = "1", .socketID = "1.1"};
  const Happening subscribed{.kind = Kind::subscribed, .appID = "1", .channel = "private-b;c"};
  const Happening closed{.kind = Kind::disconnected, .appID = "1", .channels = left};
  const Happening elsewhere{.kind = Kind::subscribed, .appID = "2", .channel = "private-b;c"};
  // An empty filter field accepts everything, and fields that are set must all match: the last
  // case has the right channel but application 2, so it is refused. A happening that names no
  // channel, such as the connect, fails any channel filter.
  struct Case {
    Filter filter;
    const Happening* happening;
    bool matches;
  } cases[] = {
      {{}, &connected, true},
      {{.appID = "1"}, &connected, true},
      {{.appID = "1"}, &elsewhere, false},
      {{.channel = "private-b;c"}, &subscribed, true},
      {{.channel = "private-b"}, &subscribed, false},  // whole names only
      {{.channel = "private-b;c"}, &closed, true},     // the channels a closing socket left
      {{.channel = "private-b;c"}, &connected, false},
      {{.appID = "1", .channel = "private-b;c"}, &elsewhere, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.filter, *c.happening), c.matches)
        << "app " << c.filter.appID << " channel " << c.filter.channel << " kind " << int(c.happening->kind);
  }
}

TEST(ConsoleHappening, EventTextIsOneLineOfJsonWithTheDataCutAtACharacter) {
  // Holds a newline, a line separator, a tag and quotes: the raw newline and "<" must not appear
  // in the text, yet decoding must give back the same string.
  const std::string odd = "line\nbreak\u2028</script>\"quoted\"";
  std::string text = EventText({.kind = Kind::webhook, .appID = "1", .channel = odd, .event = "channel_occupied",
                                .detail = "connection refused", .status = 0},
                               1700000000123);
  EXPECT_EQ(text.find('\n'), text.size() - 2) << text;  // one data line, then the blank one
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  auto decoded = Decoded(text);
  EXPECT_EQ(decoded.at("time").as_int64(), 1700000000123);
  EXPECT_EQ(decoded.at("kind").as_string(), "webhook");
  EXPECT_EQ(decoded.at("channel").as_string(), odd);
  EXPECT_EQ(decoded.at("detail").as_string(), "connection refused");
  // A status of 0 and a socket ID that was not set are left out of the object rather than written
  // as empty values.
  EXPECT_FALSE(decoded.contains("status"));
  EXPECT_FALSE(decoded.contains("socket_id"));

  std::string data;
  while (data.size() < kShownDataBytes + 10) data += "\xC3\xA9";  // é, two bytes each
  data.insert(data.begin(), 'x');  // so that the cut falls inside a character
  auto published = Decoded(EventText({.kind = Kind::apiEvent, .appID = "1", .data = data}, 0));
  std::string shown(published.at("data").as_string());
  EXPECT_EQ(published.at("data_bytes").as_int64(), static_cast<std::int64_t>(data.size()));
  // One byte short of the limit, because the character cut in half is left out whole. With a limit
  // of 10, x and four two-byte characters make 9 bytes, and the tenth would be half a character.
  // The data_bytes field still gives the full size.
  EXPECT_EQ(shown.size(), kShownDataBytes - 1);
  EXPECT_EQ(shown, data.substr(0, shown.size()));  // no replacement character at the end

  EXPECT_EQ(DroppedText(7), "event: dropped\ndata: {\"dropped\":7}\n\n");
}

// Threads note while one reader per watcher takes, sleeping until woken:
// every note meant for a watcher is either shown or counted as dropped,
// and no wake-up is lost (a lost one leaves its reader waiting out the
// deadline).
TEST(FeedConcurrency, EveryNoteIsShownOrCounted) {
  constexpr int kThreads = 4, kNotes = 5000;
  // The lock guards woken and done, which other threads set. The counts and lost belong to the
  // reading thread until it is joined.
  struct Reader {
    std::mutex lock;
    std::condition_variable cv;
    bool woken = false;
    bool done = false;
    bool lost = false;
    std::uint64_t shown = 0, dropped = 0;
    std::shared_ptr<Watcher> watcher;

    void Count(const Watcher::Batch& b) {
      shown += b.texts.size();
      dropped += b.dropped;
    }
    void Run() {
      for (;;) {
        // Look first and sleep only after an empty batch, as that is what arms the wake-up. A wake
        // that comes between this call and the wait is kept in woken, so the wait returns at once.
        Watcher::Batch batch = watcher->Take();
        if (!batch.empty()) {
          Count(batch);
          continue;
        }
        std::unique_lock hold(lock);
        if (!cv.wait_for(hold, std::chrono::seconds(20), [&] { return woken || done; })) {
          lost = true;
          return;
        }
        // A wake-up goes before done: it is used up and the queue is looked at again. Only with
        // done set and no wake-up pending does the reader make its last Take and leave.
        if (std::exchange(woken, false)) continue;
        hold.unlock();
        Count(watcher->Take());
        return;
      }
    }
  };
  Reader readers[2];
  const Filter filters[2] = {{}, {.appID = "1"}};
  for (int i = 0; i < 2; ++i) {
    Reader& r = readers[i];
    r.watcher = Watch(filters[i], [&r] {
      {
        std::lock_guard hold(r.lock);
        r.woken = true;
      }
      // Notified after the lock is released, so the reader does not wake only to wait for it.
      r.cv.notify_one();
    }, Bounds{.happenings = 64, .bytes = 1 << 20});
    ASSERT_TRUE(r.watcher);
  }
  std::vector<std::jthread> threads;
  for (auto& r : readers) threads.emplace_back([&r] { r.Run(); });
  {
    // The inner scope joins the noting threads before done is set, so a reader's last Take comes
    // after the last note.
    std::vector<std::jthread> noting;
    for (int t = 0; t < kThreads; ++t) {
      noting.emplace_back([t] {
        for (int n = 0; n < kNotes; ++n) {
          std::string socket = std::to_string(t) + "." + std::to_string(n);
          Note({.kind = Kind::connected, .appID = n % 2 ? "1" : "2", .socketID = socket});
        }
      });
    }
  }
  for (auto& r : readers) {
    {
      std::lock_guard hold(r.lock);
      r.done = true;
    }
    r.cv.notify_one();
  }
  // Joins the readers, after which their counts can be read without the lock.
  threads.clear();
  for (auto& r : readers) Unwatch(r.watcher);
  EXPECT_FALSE(readers[0].lost || readers[1].lost);
  EXPECT_EQ(readers[0].shown + readers[0].dropped, std::uint64_t{kThreads * kNotes});
  // The second reader sees only application 1, which the odd half of the notes name: 10000 of
  // 20000.
  EXPECT_EQ(readers[1].shown + readers[1].dropped, std::uint64_t{kThreads * kNotes / 2});
  // The sums would also balance if everything were dropped, so at least one note must have been
  // shown.
  EXPECT_GT(readers[0].shown, 0u);
}

}  // namespace
}  // namespace tarvic::feed
