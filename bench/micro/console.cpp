// The debug console's hook points, as every socket, subscribe and publish
// runs them: with no console open (one relaxed load), with a console open
// for another application (the note is matched and goes nowhere), and with
// one that takes it (encoded once and queued, the reader taking a batch
// every 256 notes). The figures are in bench/README.md ("The debug
// console's hooks").
//
//   build/release/bench/tarvic_micro --benchmark_filter=Console --benchmark_repetitions=5

#include "feed/feed.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace tarvic;

std::shared_ptr<feed::Watcher> watcher;

void Hook(const std::string& socket) {
  if (feed::Watching())
    feed::Note({.kind = feed::Kind::subscribed, .appID = "1", .socketID = socket, .channel = "presence-room",
                .userID = "user-42"});
}

void BM_ConsoleHook(benchmark::State& state) {
  const std::string socket = "123456789." + std::to_string(state.thread_index());
  std::size_t n = 0;
  for (auto _ : state) {
    Hook(socket);
    if (++n % 256 == 0 && watcher) benchmark::DoNotOptimize(watcher->Take());
  }
}

void OtherApplication(const benchmark::State&) { watcher = feed::Watch({.appID = "2"}, [] {}); }
void Everything(const benchmark::State&) { watcher = feed::Watch({}, [] {}); }
void Closed(const benchmark::State&) {
  if (watcher) feed::Unwatch(watcher);
  watcher.reset();
}

}  // namespace

BENCHMARK(BM_ConsoleHook)->Name("BM_ConsoleHook/closed")->Threads(1)->Threads(4);
BENCHMARK(BM_ConsoleHook)->Name("BM_ConsoleHook/other_app")->Setup(OtherApplication)->Teardown(Closed)
    ->Threads(1)->Threads(4);
BENCHMARK(BM_ConsoleHook)->Name("BM_ConsoleHook/watched")->Setup(Everything)->Teardown(Closed)->Threads(1)->Threads(4);
