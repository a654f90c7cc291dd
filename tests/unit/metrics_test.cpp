/*
 * Checks the metrics output from the bottom up: parsers of /proc text are fed fixed strings, the
 * process families are read live from the running test, and histograms and request counts are
 * rendered to text. The parsers return optionals, so refused input shows as an empty result and
 * not as a zero. The histogram and meter tests record fixed durations first and render afterwards,
 * so that every expected number can be worked out by hand. Text that depends on the machine is
 * only searched for names, while the rest is compared exactly.
 */
#include "core/histogram.hpp"
#include "metrics/process.hpp"
#include "metrics/requests.hpp"
#include "metrics/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvic::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The fields after the name, as a kernel writes them: state, then ppid
// (4) ... utime (14) = 7, stime (15) = 3, starttime (22) = 3510453,
// vsize (23) = 3133440, rss (24) = 383.
constexpr std::string_view kFields =
    " R 23577 23577 8810 0 -1 4194304 98 0 0 0 7 3 0 0 20 0 1 0 3510453 3133440 383 18446744073709551615 "
    "94094731071488 94094731091369 140733578858208 0 0 0 0 0 0 0 0 0 17 4 0 0 0 0 0\n";

// A process name may hold spaces and parentheses of its own. In "(x) 1 2 (y)", counting from the
// first ")" would take "1" for the state and shift every later field, so only the last ")" is a
// sound starting point.
TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
  for (std::string name : {"(tarvic)", "(a b)", "(x) 1 2 (y)", "())", "( ) ( )", "(()"}) {
    auto stat = ParseStat("23579 " + name + std::string(kFields));
    ASSERT_TRUE(stat) << name;
    EXPECT_EQ(stat->utimeTicks, 7u) << name;
    EXPECT_EQ(stat->stimeTicks, 3u) << name;
    EXPECT_EQ(stat->startTicks, 3510453u) << name;
    EXPECT_EQ(stat->vsizeBytes, 3133440u) << name;
    EXPECT_EQ(stat->rssPages, 383u) << name;
  }
  // Without parentheses there is no place to count from, so the line is refused even though all
  // its numbers are there.
  EXPECT_FALSE(ParseStat("23579 tarvic" + std::string(kFields))) << "no name";
  // The text ends at field 6, well before utime at field 14.
  EXPECT_FALSE(ParseStat("23579 (tarvic) R 1 2 3")) << "cut short";
  // This line reaches field 24 exactly, so its length is enough and the refusal comes from the "x"
  // in the place of utime.
  EXPECT_FALSE(ParseStat("23579 (tarvic) R 23577 23577 8810 0 -1 4194304 98 0 0 0 x 3 0 0 20 0 1 0 5 6 7"))
      << "not a number";
}

TEST(ProcLimits, SoftOpenFilesAndBootTime) {
  constexpr std::string_view limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 20000                files     \n";
  // The soft column counts, 1024 and not the hard 20000, and the row for cpu time ahead of it is
  // passed over.
  EXPECT_EQ(ParseMaxOpenFiles(limits), 1024u);
  // "unlimited" reads as 0, which stays distinct from a missing row: that gives nullopt, as the
  // next check shows.
  EXPECT_EQ(ParseMaxOpenFiles("Max open files            unlimited            unlimited            files\n"), 0u);
  EXPECT_EQ(ParseMaxOpenFiles("Max cpu time              unlimited            unlimited            seconds\n"),
            std::nullopt);
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5 6\nctxt 99\nbtime 1766700000\nprocesses 12\n"), 1766700000u);
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\n"), std::nullopt);
}

// The values change from run to run, so only the presence of each family's TYPE line and of a
// sample is checked.
TEST(ProcessFamilies, ReadFromThisProcess) {
  std::string text = RenderProcess();
  for (const char* name : {"process_cpu_seconds_total", "process_virtual_memory_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds", "process_open_fds",
                           "process_max_fds"}) {
    // The leading newline ties the match to the start of a line, and the trailing space keeps a
    // longer name with the same beginning from matching.
    EXPECT_NE(text.find(std::string("\n# TYPE ") + name + " "), std::string::npos) << name << "\n" << text;
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name << "\n" << text;
  }
}

// A value on a bound falls in that bound's bucket (le is "at most").
TEST(Histogram, RendersCumulativeBucketsSumAndCount) {
  constexpr double bounds[] = {0.001, 0.25, 1};
  core::Histogram h(bounds);
  // 100 and 1000 µs fall at or under 0.001 (2), 1001 and 250000 µs at or under 0.25 (4 in all),
  // and 5 s is over every bound, so it shows only in +Inf (5). The sum is 0.0001 + 0.001 +
  // 0.001001 + 0.25 + 5 = 5.252101 seconds.
  for (auto took : {microseconds(100), microseconds(1000), microseconds(1001), microseconds(250000),
                    microseconds(5000000)}) {
    h.Observe(took);
  }
  std::string out;
  // The labels are passed without braces, since the bucket lines have to add le after them.
  AppendHistogram(out, "x_seconds", "route=\"/a\"", h);
  EXPECT_EQ(out,
            "x_seconds_bucket{route=\"/a\",le=\"0.001\"} 2\n"
            "x_seconds_bucket{route=\"/a\",le=\"0.25\"} 4\n"
            "x_seconds_bucket{route=\"/a\",le=\"1\"} 4\n"
            "x_seconds_bucket{route=\"/a\",le=\"+Inf\"} 5\n"
            "x_seconds_sum{route=\"/a\"} 5.252101\n"
            "x_seconds_count{route=\"/a\"} 5\n");

  core::Histogram empty(bounds);
  out.clear();
  // With no labels, le stands alone in the braces and the sum and count have none. Buckets that
  // counted nothing are still written.
  AppendHistogram(out, "y", "", empty);
  EXPECT_EQ(out,
            "y_bucket{le=\"0.001\"} 0\ny_bucket{le=\"0.25\"} 0\ny_bucket{le=\"1\"} 0\ny_bucket{le=\"+Inf\"} 0\n"
            "y_sum 0\ny_count 0\n");
}

// More threads than shards: every observation is counted once.
TEST(Histogram, ObservationsFromManyThreadsAllCount) {
  constexpr double bounds[] = {0.001};
  core::Histogram h(bounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; h is
    // shared by reference on purpose.
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 1000; ++i) h.Observe(t % 2 ? microseconds(10) : milliseconds(10));
    });
  }
  // Joining before Read means that no observation is still under way when the totals are taken.
  for (auto& t : threads) t.join();
  auto read = h.Read();
  // The 12 odd threads observe 10 µs, under the bound, and the 12 even ones 10 ms, over it: 12 *
  // 1000 = 12000, then 24000 with the last, unbounded bucket.
  EXPECT_EQ(read.cumulative, (std::vector<std::uint64_t>{12000, 24000}));
  EXPECT_DOUBLE_EQ(read.sumSeconds, 12000 * 10e-6 + 12000 * 10e-3);
}

TEST(RequestMeter, CountsByRouteMethodAndStatus) {
  // Record names a route by its index in this table, so 0 below is the events route.
  RequestMeter meter({{"POST", "/apps/{app_id}/events"}, {"GET", "/apps/{app_id}/channels"}});
  meter.Record(0, "POST", 200, microseconds(50), 0, 0);
  meter.Record(0, "POST", 200, microseconds(50), 0, 0);
  meter.Record(0, "POST", 401, microseconds(50), 0, 0);
  meter.Record(0, "POST", 418, microseconds(50), 0, 0);  // not in the table
  meter.Record(0, "POST", 0, microseconds(50), 0, 0);    // nothing answered
  meter.Record(http::Meter::kUnmatched, "GET", 404, milliseconds(2), 0, 0);
  meter.Record(http::Meter::kUnmatched, "PUT", 405, milliseconds(2), 0, 0);
  // PUT and BREW both end up under method "other", which gives one series with a count of 2.
  meter.Record(http::Meter::kUnmatched, "BREW", 405, milliseconds(2), 0, 0);
  std::string out;
  meter.Render(out);

  // Only the counters are compared whole. The channels row appears with 0 although nothing was
  // recorded for it, while the 418 and the 0 share status "other".
  std::string counts = out.substr(0, out.find("# HELP tarvic_api_request_duration_seconds"));
  EXPECT_EQ(counts,
            "# HELP tarvic_api_requests_total HTTP API requests by route, method and status.\n"
            "# TYPE tarvic_api_requests_total counter\n"
            "tarvic_api_requests_total{route=\"/apps/{app_id}/events\",method=\"POST\",status=\"200\"} 2\n"
            "tarvic_api_requests_total{route=\"/apps/{app_id}/events\",method=\"POST\",status=\"401\"} 1\n"
            "tarvic_api_requests_total{route=\"/apps/{app_id}/events\",method=\"POST\",status=\"other\"} 2\n"
            "tarvic_api_requests_total{route=\"/apps/{app_id}/channels\",method=\"GET\",status=\"200\"} 0\n"
            "tarvic_api_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1\n"
            "tarvic_api_requests_total{route=\"unmatched\",method=\"other\",status=\"405\"} 2\n");
  EXPECT_NE(out.find("\n# TYPE tarvic_api_request_duration_seconds histogram\n"), std::string::npos);
  // Durations are kept by route alone, so all five records of the events route meet here, whatever
  // their status.
  EXPECT_NE(out.find("\ntarvic_api_request_duration_seconds_count{route=\"/apps/{app_id}/events\"} 5\n"),
            std::string::npos);
  EXPECT_NE(out.find("\ntarvic_api_request_duration_seconds_count{route=\"/apps/{app_id}/channels\"} 0\n"),
            std::string::npos);
  // The three unmatched requests took 2 ms each: over 0.001 and under 0.0025, so the cumulative
  // count goes from 0 to 3.
  EXPECT_NE(out.find("\ntarvic_api_request_duration_seconds_bucket{route=\"unmatched\",le=\"0.001\"} 0\n"
                     "tarvic_api_request_duration_seconds_bucket{route=\"unmatched\",le=\"0.0025\"} 3\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tarvic::metrics
