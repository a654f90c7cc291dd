// When a channel tells its subscription count: the rules on a clock of the
// test's own, and what the channel sends its subscribers.

#include "core/channel.hpp"
#include "core/connection.hpp"
#include "core/subscription_count.hpp"
#include "protocol/events.hpp"
#include "protocol/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvic::core {
namespace {

using namespace std::chrono_literals;

TEST(SubscriptionCount, BigChannelsTellAtMostOncePer5sAndTheirLastCountInTheEnd) {
  const CountClock::time_point t0{};
  struct Step {
    int atMs;
    std::size_t count;
    bool check;  // the trailing check, not a change
    bool tell;
    int waitMs;  // a trailing check asked for, after this long
  };
  const Step steps[] = {
      {0, 1, false, true, 0},          // the first count
      {10, 1, false, false, 0},        // the count told already
      {20, 100, false, true, 0},       // up to 100, every change
      {30, 101, false, true, 0},       // past 100: told, the gate closes for 5 s
      {1030, 102, false, false, 4000}, // held: a check after the rest of the 5 s
      {2030, 103, false, false, 0},    // held; that check is on its way already
      {5030, 103, true, true, 0},      // the check tells the last count
      {6000, 104, false, false, 4030}, // held again
      {7000, 103, false, false, 0},
      {10030, 103, true, false, 0},    // back to the count told: nothing to tell
      {10040, 99, false, true, 0},     // 100 or fewer: told at once
      {10050, 150, false, true, 0},    // no big count told for 5 s: at once
      {10060, 100, false, true, 0},    // falling to 100 is told at once too
      {10070, 0, false, true, 0},      // and 0, for the webhook
  };
  CountRecord record;
  for (const Step& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.atMs) + " ms, count " + std::to_string(s.count));
    const auto now = t0 + std::chrono::milliseconds(s.atMs);
    CountDecision d = s.check ? OnCountCheck(record, s.count, now) : OnCountChanged(record, s.count, now);
    EXPECT_EQ(d.tell, s.tell);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(d.wait).count(), s.waitMs);
  }
}

// The frames queued on a connection so far, as text.
std::vector<std::string> Received(Connection& c) {
  std::vector<Frame> control, messages;
  c.Take(control, messages, 0);
  std::vector<std::string> out;
  for (const auto& f : messages) out.push_back(*f);
  return out;
}

TEST(SubscriptionCount, TheChannelTellsEverySubscriberInOneHold) {
  auto channel = NewChannel("news");
  auto a = NewConnection("1.1", {}, nullptr, 1 << 20);
  auto b = NewConnection("1.2", {}, nullptr, 1 << 20);
  channel->Subscribe(a, "");
  channel->Subscribe(b, "");
  Received(*a);
  Received(*b);

  const auto now = CountClock::now();
  CountTold told = channel->TellCount(now);
  EXPECT_TRUE(told.told);
  EXPECT_EQ(told.count, 2u);
  const std::string frame = protocol::TextFrame(
      R"({"event":"pusher_internal:subscription_count","channel":"news","data":"{\"subscription_count\":2}"})"
      "\n");
  EXPECT_EQ(Received(*a), std::vector<std::string>{frame});
  EXPECT_EQ(Received(*b), std::vector<std::string>{frame});
  EXPECT_FALSE(channel->TellCount(now).told);  // nothing changed

  channel->Unsubscribe(*a);
  channel->Unsubscribe(*b);
  told = channel->TellCount(now);
  EXPECT_TRUE(told.told);  // the webhook says 0; nobody is left to tell
  EXPECT_EQ(told.count, 0u);
  EXPECT_TRUE(Received(*a).empty());
  EXPECT_TRUE(Received(*b).empty());
}

// Changes from many threads, each telling the count after it: whatever
// order they end in, the last count a subscriber hears is the channel's.
TEST(SubscriptionCountConcurrency, TheLastCountHeardIsTheChannelsOwn) {
  auto channel = NewChannel("busy");
  auto watcher = NewConnection("0.0", {}, nullptr, std::size_t{1} << 30);
  channel->Subscribe(watcher, "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<Connection>> mine;
      for (int i = 0; i < 20; ++i) mine.push_back(NewConnection(std::to_string(t + 1) + "." + std::to_string(i), {}, nullptr, 1 << 20));
      for (int round = 0; round < 50; ++round) {
        for (auto& c : mine) {
          channel->Subscribe(c, "");
          channel->TellCount(CountClock::now());
        }
        for (std::size_t i = 0; i < mine.size(); i += 2) {
          channel->Unsubscribe(*mine[i]);
          channel->TellCount(CountClock::now());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> heard = Received(*watcher);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(channel->TotalSubscriptions(), 41u);
  EXPECT_NE(heard.back().find("{\\\"subscription_count\\\":41}"), std::string::npos) << heard.back();
}

}  // namespace
}  // namespace tarvic::core
