// The outbox of an application's webhooks: batches formed by count and by
// time, the retry schedule, the bound on what waits, and the destination as
// it stands at each attempt. Requests go to a fake that records them and
// answers as the test says; the loop runs on the test's thread.

#include "webhooks/outbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace tarvic::webhooks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

struct Posted {
  std::string key;  // the destination's, when the request was made
  std::string body;
  std::size_t events = 0;
  OutboxClock::time_point at;
};

// Records each request; answers from `answers` in turn (true: 2xx), then
// `otherwise`.
struct Fake {
  std::vector<Posted> posts;
  std::deque<bool> answers;
  bool otherwise = true;
};

asio::awaitable<Attempt> FakePost(Fake* fake, const Destination& destination, const std::vector<hookEvent>& events,
                                  std::int64_t timeMs) {
  fake->posts.push_back(Posted{destination.key, EncodeWebHooks(timeMs, events), events.size(), OutboxClock::now()});
  Attempt attempt;
  attempt.success = fake->otherwise;
  if (!fake->answers.empty()) {
    attempt.success = fake->answers.front();
    fake->answers.pop_front();
  }
  co_return attempt;
}

// Collects the ERROR lines written while it lives.
class Errors final : public google::LogSink {
 public:
  Errors() { google::AddLogSink(this); }
  ~Errors() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    std::lock_guard hold(mutex_);
    if (severity == google::GLOG_ERROR) lines_.emplace_back(message, length);
  }
  std::vector<std::string> Lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class OutboxTest : public ::testing::Test {
 protected:
  // An outbox whose batches wait an hour and whose retries come quickly,
  // unless the test says otherwise.
  void Make(OutboxLimits limits) {
    destination_ = Route("key-1");
    outbox_ = std::make_unique<Outbox>(
        [this] { return destination_; }, limits,
        [this](std::chrono::milliseconds, const Destination& d, const std::vector<hookEvent>& events,
               std::int64_t timeMs) { return FakePost(&fake_, d, events, timeMs); });
  }

  std::shared_ptr<const Destination> Route(std::string key) {
    auto d = std::make_shared<Destination>();
    d->appName = "app";
    d->key = std::move(key);
    d->enabled = true;
    d->batch = true;
    d->retry = retry_;
    d->counters = &counters_;
    return d;
  }

  static OutboxLimits Quick() {
    OutboxLimits limits;
    limits.batchWindow = 1h;
    limits.firstRetry = 5ms;
    limits.longestWait = 20ms;
    return limits;
  }

  void Add(int n) { outbox_->Add(context_.get_executor(), newChannelOcuppiedHook("c" + std::to_string(n))); }
  void Send(int n) { asio::co_spawn(context_, outbox_->Send(newChannelOcuppiedHook("c" + std::to_string(n))), asio::detached); }

  bool RunUntil(const std::function<bool()>& done) {
    context_.restart();
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         !done() && std::chrono::steady_clock::now() < deadline;)
      context_.run_one_for(20ms);
    return done();
  }
  // Runs what is ready now (and nothing that waits on a timer).
  void Settle() {
    context_.restart();
    context_.poll();
  }

  // The channels of a posted body's events, in order.
  static std::vector<std::string> Channels(const Posted& p) {
    std::vector<std::string> out;
    const boost::json::value body = boost::json::parse(p.body);
    for (const auto& e : body.at("events").as_array())
      out.emplace_back(e.at("channel").as_string());
    return out;
  }

  asio::io_context context_;
  core::Counters counters_;
  bool retry_ = true;
  Fake fake_;
  std::shared_ptr<const Destination> destination_;
  std::unique_ptr<Outbox> outbox_;
};

TEST(OutboxSchedule, DoublesUpToTheLongestWaitAndMakesTheLastAttemptWhenTheRetryTimeEnds) {
  OutboxLimits limits;  // 1 s doubling, at most 60 s, for 5 minutes
  const auto first = OutboxClock::time_point() + 1h;
  auto now = first;
  std::chrono::milliseconds wait{0};
  std::vector<long long> at;  // seconds after the first attempt, each retry failing at once
  while (auto next = NextAttempt(limits, first, now, wait)) {
    now = *next;
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - first).count());
  }
  EXPECT_EQ(at, (std::vector<long long>{1, 3, 7, 15, 31, 63, 123, 183, 243, 300}));

  // An attempt that took long still gets the last one at the end, none after.
  wait = 0ms;
  EXPECT_EQ(NextAttempt(limits, first, first + 299500ms, wait), first + 300s);
  EXPECT_EQ(NextAttempt(limits, first, first + 300s, wait), std::nullopt);
}

TEST_F(OutboxTest, ABatchIsPostedWhenFullInTheOrderItsEventsCameAndTheRestOnFlush) {
  auto limits = Quick();
  limits.batchEvents = 3;
  Make(limits);
  for (int i = 1; i <= 7; ++i) Add(i);
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 2; }));
  EXPECT_EQ(Channels(fake_.posts[0]), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(Channels(fake_.posts[1]), (std::vector<std::string>{"c4", "c5", "c6"}));
  Settle();
  EXPECT_EQ(fake_.posts.size(), 2u);  // c7 waits for its window
  EXPECT_EQ(outbox_->Pending(), 1u);
  outbox_->Flush();
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 3; }));
  EXPECT_EQ(Channels(fake_.posts[2]), (std::vector<std::string>{"c7"}));
  EXPECT_EQ(outbox_->Pending(), 0u);
}

TEST_F(OutboxTest, ABatchIsPostedAtTheEndOfTheWindowOfItsFirstEvent) {
  auto limits = Quick();
  limits.batchWindow = 200ms;
  Make(limits);
  const auto start = OutboxClock::now();
  Add(1);
  Add(2);
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 1; }));
  EXPECT_EQ(fake_.posts[0].events, 2u);
  EXPECT_GE(fake_.posts[0].at - start, 200ms);
  // The next event begins a window of its own.
  Add(3);
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 2; }));
  EXPECT_EQ(Channels(fake_.posts[1]), (std::vector<std::string>{"c3"}));
}

TEST_F(OutboxTest, AFailedBatchIsTriedAgainWholeWithTheSameBodyUntilItSucceeds) {
  Make(Quick());
  fake_.answers = {false, false, true};
  Add(1);
  Add(2);
  outbox_->Flush();
  ASSERT_TRUE(RunUntil([&] { return outbox_->Pending() == 0; }));
  ASSERT_EQ(fake_.posts.size(), 3u);
  EXPECT_EQ(fake_.posts[1].body, fake_.posts[0].body);
  EXPECT_EQ(fake_.posts[2].body, fake_.posts[0].body);
  EXPECT_GE(fake_.posts[1].at - fake_.posts[0].at, 5ms);
  EXPECT_GE(fake_.posts[2].at - fake_.posts[1].at, 10ms);  // the wait doubled
  EXPECT_EQ(counters_.webhookRetries.load(), 2u);
}

TEST_F(OutboxTest, WithoutRetriesAFailedRequestIsNotTriedAgain) {
  retry_ = false;
  Make(Quick());
  fake_.otherwise = false;
  Add(1);
  outbox_->Flush();
  Send(2);  // the caller's own attempt, nothing after it
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 2 && outbox_->Pending() == 0; }));
  Settle();
  EXPECT_EQ(fake_.posts.size(), 2u);
  EXPECT_EQ(counters_.webhookRetries.load(), 0u);
}

TEST_F(OutboxTest, ARequestThatKeepsFailingIsGivenUpWithOneErrorLineWhenTheRetryTimeEnds) {
  auto limits = Quick();
  limits.retryFor = 60ms;
  Make(limits);
  fake_.otherwise = false;
  Errors errors;
  Add(1);
  Add(2);
  outbox_->Flush();
  ASSERT_TRUE(RunUntil([&] { return outbox_->Pending() == 0; }));
  EXPECT_EQ(counters_.webhookEventsExpired.load(), 2u);
  EXPECT_GE(fake_.posts.size(), 3u);
  std::size_t gaveUp = 0;
  for (const auto& line : errors.Lines()) gaveUp += line.find("webhook: gave up 2 events of app app") == 0;
  EXPECT_EQ(gaveUp, 1u);
}

TEST_F(OutboxTest, PastTheBoundTheOldestWaitingRequestsAreDroppedAndCounted) {
  auto limits = Quick();
  limits.firstRetry = 1h;  // they wait
  limits.waitingEvents = 3;
  Make(limits);
  fake_.otherwise = false;
  for (int i = 1; i <= 5; ++i) Send(i);
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 5; }));
  Settle();
  EXPECT_EQ(outbox_->Pending(), 3u);
  EXPECT_EQ(counters_.webhookEventsOverflowed.load(), 2u);
  // A shutdown's flush tries those left once more, now: c3, c4, c5.
  fake_.otherwise = true;
  outbox_->Flush();
  ASSERT_TRUE(RunUntil([&] { return outbox_->Pending() == 0; }));
  ASSERT_EQ(fake_.posts.size(), 8u);
  std::vector<std::string> retried;
  for (std::size_t i = 5; i < 8; ++i) retried.push_back(Channels(fake_.posts[i]).front());
  std::sort(retried.begin(), retried.end());
  EXPECT_EQ(retried, (std::vector<std::string>{"c3", "c4", "c5"}));
}

TEST_F(OutboxTest, TheBoundCountsBytesToo) {
  auto limits = Quick();
  limits.firstRetry = 1h;
  limits.waitingBytes = 2 * EncodedSize(newChannelOcuppiedHook("c1")) + 1;
  Make(limits);
  fake_.otherwise = false;
  for (int i = 1; i <= 4; ++i) Send(i);
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 4; }));
  Settle();
  EXPECT_EQ(outbox_->Pending(), 2u);
  EXPECT_EQ(counters_.webhookEventsOverflowed.load(), 2u);
}

TEST_F(OutboxTest, ARetryGoesToTheDestinationAsItStandsThen) {
  Make(Quick());
  fake_.answers = {false};
  Add(1);
  outbox_->Flush();
  ASSERT_TRUE(RunUntil([&] { return fake_.posts.size() == 1; }));
  destination_ = Route("key-2");  // a reload
  ASSERT_TRUE(RunUntil([&] { return outbox_->Pending() == 0; }));
  ASSERT_EQ(fake_.posts.size(), 2u);
  EXPECT_EQ(fake_.posts[0].key, "key-1");
  EXPECT_EQ(fake_.posts[1].key, "key-2");
  EXPECT_EQ(fake_.posts[1].body, fake_.posts[0].body);
}

}  // namespace
}  // namespace tarvic::webhooks

namespace tarvic::webhooks {
namespace {

// Every successful request's channels, from any thread; every third
// request fails first.
struct SharedFake {
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::size_t requests = 0;
};

asio::awaitable<Attempt> SharedPost(SharedFake* fake, const std::vector<hookEvent>& events) {
  Attempt attempt;
  std::lock_guard hold(fake->mutex);
  attempt.success = ++fake->requests % 3 != 0;
  if (attempt.success) {
    for (const auto& e : events) fake->delivered.push_back(e.Channel);
  }
  co_return attempt;
}

TEST(OutboxConcurrency, EventsQueuedFromManyWorkersWhileFlushingAreEachDeliveredOnce) {
  core::Counters counters;
  auto destination = std::make_shared<Destination>();
  destination->appName = "app";
  destination->enabled = destination->batch = destination->retry = true;
  destination->counters = &counters;
  OutboxLimits limits;
  limits.batchWindow = 2ms;
  limits.firstRetry = 1ms;
  limits.longestWait = 2ms;
  SharedFake fake;
  Outbox outbox([&] { return std::shared_ptr<const Destination>(destination); }, limits,
                [&](std::chrono::milliseconds, const Destination&, const std::vector<hookEvent>& events,
                    std::int64_t) { return SharedPost(&fake, events); });
  constexpr int kWorkers = 4, kEach = 300;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) contexts.push_back(std::make_unique<asio::io_context>());
  std::atomic<int> queued{0};
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      auto guard = asio::make_work_guard(*contexts[w]);
      for (int i = 0; i < kEach; ++i) {
        outbox.Add(contexts[w]->get_executor(), newChannelOcuppiedHook(std::to_string(w) + "-" + std::to_string(i)));
        if (i % 2 == 0) asio::co_spawn(*contexts[w], outbox.Send(newChannelVacatedHook(std::to_string(w) + "+" + std::to_string(i))), asio::detached);
        contexts[w]->poll();
        ++queued;
      }
      guard.reset();
      contexts[w]->run_for(kPatience);
    });
  }
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    outbox.Flush();
    {
      std::lock_guard hold(fake.mutex);
      if (queued == kWorkers * kEach && fake.delivered.size() == kWorkers * kEach * 3 / 2 && outbox.Pending() == 0)
        break;
    }
    std::this_thread::sleep_for(1ms);
  }
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  std::lock_guard hold(fake.mutex);
  std::vector<std::string> delivered = fake.delivered;
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kWorkers * kEach * 3 / 2));
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end()) << "each once";
  EXPECT_EQ(outbox.Pending(), 0u);
}

}  // namespace
}  // namespace tarvic::webhooks
