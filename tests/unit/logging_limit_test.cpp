/*
 * Drives LineLimit with made-up millisecond times, so window edges are exact and no test waits for
 * a clock. Admitted offers a burst and counts what passes; the rest show up in TakeLeftOut or,
 * summed by kind, in TakeLeftOutSummary, and both clear what they report. The lines-per-second
 * setting and the summary span several limits, so the order of calls within a test matters.
 */
#include "logging/limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvic::logging {
namespace {

using std::chrono::milliseconds;

// How many of `n` lines at `nowMs` the limit lets through.
int Admitted(LineLimit& limit, int n, std::int64_t nowMs) {
  int admitted = 0;
  for (int i = 0; i < n; ++i) admitted += limit.Admit(nowMs);
  return admitted;
}

TEST(LineLimit, WritesTheFirstLinesOfEachWindowAndCountsTheRest) {
  LineLimit limit("test window", google::GLOG_ERROR, 3, milliseconds(1000));
  EXPECT_EQ(Admitted(limit, 5, 10'000), 3);
  EXPECT_EQ(Admitted(limit, 5, 10'999), 0);  // the same second
  EXPECT_EQ(Admitted(limit, 5, 11'000), 3);  // the next one starts afresh
  EXPECT_EQ(Admitted(limit, 1, 20'500), 1);
  // Left out so far: 2 of the first five, all 5 at 10'999 and 2 at 11'000, which makes 9.
  EXPECT_EQ(limit.TakeLeftOut(), 9u);
  EXPECT_EQ(limit.TakeLeftOut(), 0u);
  // A clock read a little late counts in the window already open.
  EXPECT_EQ(Admitted(limit, 2, 20'400), 2);
  EXPECT_EQ(Admitted(limit, 1, 19'000), 0);
  EXPECT_EQ(limit.TakeLeftOut(), 1u);
}

TEST(LineLimit, OneLineAMinute) {
  LineLimit limit("test minute", google::GLOG_ERROR, 1, std::chrono::minutes(1));
  EXPECT_EQ(Admitted(limit, 3, 0), 1);
  EXPECT_EQ(Admitted(limit, 3, 59'999), 0);
  EXPECT_EQ(Admitted(limit, 3, 60'000), 1);
  EXPECT_EQ(limit.TakeLeftOut(), 7u);
}

TEST(LineLimit, TheProcessSettingDecidesUnlessTheLimitHasItsOwn) {
  LineLimit shared("test setting", google::GLOG_ERROR);
  LineLimit own("test own", google::GLOG_ERROR, 1, milliseconds(1000));
  SetLinesPerSecond(2);
  EXPECT_EQ(Admitted(shared, 5, 1'000), 2);
  EXPECT_EQ(Admitted(own, 5, 1'000), 1);
  SetLinesPerSecond(0);  // every line
  // With no cap all five pass, though two were admitted in this window already, and none of them
  // adds to the left-out count.
  EXPECT_EQ(Admitted(shared, 5, 1'000), 5);
  EXPECT_EQ(Admitted(own, 5, 1'000), 0);
  SetLinesPerSecond(10);
  EXPECT_EQ(Admitted(shared, 20, 2'000), 10);
  // 3 from the first burst and 10 from the last.
  EXPECT_EQ(shared.TakeLeftOut(), 13u);
}

TEST(LineLimit, ThreadsTogetherGetNoMoreThanTheWindowHolds) {
  LineLimit limit("test threads", google::GLOG_ERROR, 100, milliseconds(1000));
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { admitted += Admitted(limit, 10'000, 5'000); });
  }
  for (auto& thread : threads) thread.join();
  // All 80'000 lines carry the same time, so a lost update between threads would show here or in
  // the remainder.
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(limit.TakeLeftOut(), 80'000u - 100u);
}

TEST(LineLimit, TheSummaryNamesEachKindOnceAtTheHighestSeverity) {
  TakeLeftOutSummary();  // what earlier tests left
  EXPECT_FALSE(TakeLeftOutSummary());
  LineLimit first("test alpha", google::GLOG_INFO, 1, milliseconds(1000));
  LineLimit beta("test beta", google::GLOG_ERROR, 1, milliseconds(1000));
  // Another site's lines of the same kind.
  LineLimit second("test alpha", google::GLOG_WARNING, 1, milliseconds(1000));
  Admitted(first, 3, 0);
  Admitted(beta, 2, 0);
  Admitted(second, 4, 0);
  auto summary = TakeLeftOutSummary();
  ASSERT_TRUE(summary);
  // The two alpha limits leave out 2 and 3 lines, merged into 5; beta leaves out 1.
  EXPECT_EQ(summary->text, "log: left out 6 lines past their kind's rate: test alpha 5, test beta 1");
  EXPECT_EQ(summary->severity, google::GLOG_ERROR);
  EXPECT_FALSE(TakeLeftOutSummary());  // taken
  // The window at 0 is used up, so both lines are left out, and INFO is now the highest severity
  // with anything to report.
  Admitted(first, 2, 0);
  summary = TakeLeftOutSummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text, "log: left out 2 lines past their kind's rate: test alpha 2");
  EXPECT_EQ(summary->severity, google::GLOG_INFO);
}

}  // namespace
}  // namespace tarvic::logging
