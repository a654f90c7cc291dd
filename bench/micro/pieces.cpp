// Micro-benchmarks of the small pieces Tarvic writes itself beside its
// libraries, each against the library's way of doing the same thing. The
// figures are in bench/README.md ("Why these pieces are our own"); the
// end-to-end figures of the same pieces come from bench/run.
//
//   build/release/bench/tarvic_micro --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "core/counters.hpp"
#include "http/http.hpp"
#include "http/response_writer.hpp"
#include "logging/limit.hpp"
#include "logging/log.hpp"
#include "metrics/requests.hpp"
#include "utils/small_mutex.hpp"

#include <benchmark/benchmark.h>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

using namespace tarvic;

// ---- the connection's lock -------------------------------------------------
// One lock per socket, taken by every publish to it: uncontended nearly
// always, and it is there in every idle socket's record.

template <class Mutex>
void BM_Lock(benchmark::State& state) {
  static Mutex mutex;
  static std::uint64_t guarded = 0;
  for (auto _ : state) {
    std::lock_guard hold(mutex);
    benchmark::DoNotOptimize(++guarded);
  }
  state.counters["bytes"] = benchmark::Counter(sizeof(Mutex), benchmark::Counter::kAvgThreads);
}
BENCHMARK_TEMPLATE(BM_Lock, utils::SmallMutex)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lock, std::mutex)->Threads(1)->Threads(4)->UseRealTime();

// ---- the write counters ----------------------------------------------------
// Bumped by every worker for every socket write.

struct OneAtomic {
  std::atomic<std::uint64_t> value{0};
  void Add(std::uint64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
};

template <class Counter>
void BM_CounterAdd(benchmark::State& state) {
  static Counter counter;
  for (auto _ : state) counter.Add(1);
}
BENCHMARK_TEMPLATE(BM_CounterAdd, core::ShardedCounter)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CounterAdd, OneAtomic)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// As a socket write bumps them: both counters once per write, with the rest
// of the write's work between (here about 0.8 µs of arithmetic; a write
// costs 2-4 µs). With one atomic per counter, each write then finds the
// counters' line in another worker's cache.
template <class Counter>
void BM_CountedWrite(benchmark::State& state) {
  // Side by side, as in core::Counters.
  static struct {
    Counter messages, bytes;
  } counters;
  std::uint64_t x = static_cast<std::uint64_t>(state.thread_index()) + 1;
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    benchmark::DoNotOptimize(x);
    counters.messages.Add(1);
    counters.bytes.Add(x & 0xff);
  }
}
BENCHMARK_TEMPLATE(BM_CountedWrite, core::ShardedCounter)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CountedWrite, OneAtomic)->Threads(1)->Threads(4)->UseRealTime();

// ---- the HTTP API's request metrics ----------------------------------------
// Every worker records every API request in one table (a count, a bucket
// and a sum: three atomic additions, to the thread's own shard). Arguments: work (about 0.8 µs
// of arithmetic between two requests, where a publish costs some 30 µs, so
// the threads meet on the table's lines more often than workers would) and
// record (0: the work alone, the baseline).
void BM_ApiRequestRecorded(benchmark::State& state) {
  static metrics::RequestMeter meter({{"POST", "/apps/{app_id}/events"}, {"GET", "/apps/{app_id}/channels"}});
  const bool work = state.range(0) != 0, record = state.range(1) != 0;
  std::uint64_t x = static_cast<std::uint64_t>(state.thread_index()) + 1;
  for (auto _ : state) {
    if (work) {
      for (int i = 0; i < 500; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      benchmark::DoNotOptimize(x);
    }
    if (record) meter.Record(0, "POST", 200, std::chrono::nanoseconds(40000 + (x & 0xffff)), 300, 80);
  }
}
BENCHMARK(BM_ApiRequestRecorded)
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// ---- the limit on client-caused lines -----------------------------------------
// A flood of lines of one kind from every worker: past the window's first
// lines each call only counts the line, on the one limit the threads share,
// with a read of the coarse clock.

void BM_LineLimitFlood(benchmark::State& state) {
  static logging::LineLimit limit("bench flood", google::GLOG_ERROR);
  for (auto _ : state) benchmark::DoNotOptimize(limit.Admit());
  if (state.thread_index() == 0) limit.TakeLeftOut();
}
BENCHMARK(BM_LineLimitFlood)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// ---- the log line header ---------------------------------------------------
// Written for every log line, two per publish.

logging::PrefixFields Fields() {
  logging::PrefixFields f;
  f.month = 12;
  f.day = 25;
  f.hour = 22;
  f.minute = 5;
  f.second = 9;
  f.usec = 123456;
  f.pid = 4242;
  f.file = "events.cpp";
  f.line = 118;
  return f;
}

void BM_HeaderByHand(benchmark::State& state) {
  const logging::PrefixFields f = Fields();
  for (auto _ : state) benchmark::DoNotOptimize(logging::FormatPrefix(f));
}
BENCHMARK(BM_HeaderByHand);

// The header as it was written before: printf for the numbers, the file and
// line appended.
std::string PrintfPrefix(const logging::PrefixFields& f) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "%c%02d%02d %02d:%02d:%02d.%06d %7ld ", f.severity, f.month, f.day,
                        f.hour, f.minute, f.second, f.usec, f.pid);
  std::string out(head, static_cast<std::size_t>(n));
  out.append(f.file);
  out.push_back(':');
  out.append(std::to_string(f.line));
  out.append("] ");
  return out;
}

void BM_HeaderPrintf(benchmark::State& state) {
  const logging::PrefixFields f = Fields();
  if (PrintfPrefix(f) != logging::FormatPrefix(f)) state.SkipWithError("the two headers differ");
  for (auto _ : state) benchmark::DoNotOptimize(PrintfPrefix(f));
}
BENCHMARK(BM_HeaderPrintf);

// ---- the HTTP answer -------------------------------------------------------
// A publish's answer: 200, a JSON body, three fields.

http::Response PublishAnswer() {
  http::Response r;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.headers.Set("Vary", "Origin");
  r.body = "{}";
  return r;
}

constexpr std::string_view kDate = "Fri, 25 Dec 2026 22:05:09 GMT";

void BM_AnswerOwnWriter(benchmark::State& state) {
  const http::Response r = PublishAnswer();
  std::string out;
  for (auto _ : state) {
    out.clear();
    http::AppendResponse(out, r, 11, false, kDate);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AnswerOwnWriter);

// Beast's message and serializer, as the server used them: the message
// built from the handler's answer, then serialized (here into memory).
void BM_AnswerBeast(benchmark::State& state) {
  namespace beast_http = boost::beast::http;
  const http::Response r = PublishAnswer();
  std::string out;
  for (auto _ : state) {
    beast_http::response<beast_http::string_body> m;
    m.version(11);
    m.result(r.status);
    for (const auto& [name, value] : r.headers.Fields()) m.insert(name, value);
    m.set(beast_http::field::date, kDate);
    m.body() = r.body;
    m.prepare_payload();
    m.keep_alive(true);
    beast_http::serializer<false, beast_http::string_body> serializer(m);
    boost::beast::error_code ec;
    out.clear();
    while (!serializer.is_done()) {
      serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
        for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
        serializer.consume(boost::beast::buffer_bytes(buffers));
      });
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AnswerBeast);

}  // namespace

BENCHMARK_MAIN();
