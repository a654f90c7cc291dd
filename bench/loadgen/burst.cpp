// burst mode: N sockets connect at the same moment, each sends its upgrade
// and waits for pusher:connection_established. Every greeting is a sample
// of the time from the start of the burst to that socket's greeting; the
// report says how many were greeted within --duration seconds, when the
// last one was, and the distribution. The sockets are held open until the
// report, so the server carries all of them at the end.
#include "runtime.hpp"
#include "ws_client.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace bench {

namespace {

struct BurstRun {
  const Options& o;
  Workers& workers;
  tcp::endpoint server;
  std::uint64_t startNs = 0;
  std::atomic<int> done{0}, greeted{0}, failed{0};
  std::atomic<std::uint64_t> lastNs{0};
  std::mutex errorsMutex;
  std::map<std::string, int> errors;
  std::mutex heldMutex;
  std::vector<std::unique_ptr<WsClient>> held;

  BurstRun(const Options& opt, Workers& w) : o(opt), workers(w) {}

  void Error(const std::string& e) {
    std::lock_guard hold(errorsMutex);
    if (errors.size() < 20 || errors.count(e)) ++errors[e];
  }

  void Done() {
    if (++done == o.sockets) workers.Stop();
  }
};

asio::awaitable<void> Greeted(BurstRun& run, Worker& w, int index) {
  auto client = std::make_unique<WsClient>(co_await asio::this_coro::executor, std::uint32_t(index) * 2654435761u + 1);
  std::string error;
  std::string_view text;
  bool ok = co_await client->Open(SourceAddress(run.o, index), run.server, run.o.key, error);
  if (ok) {
    ok = co_await client->NextText(text);
    if (!ok) {
      error = "closed before connection_established";
    } else if (text.find("\"pusher:connection_established\"") == std::string_view::npos) {
      ok = false;
      error = "no connection_established: " + std::string(text.substr(0, 120));
    }
  }
  if (!ok) {
    run.Error(error);
    ++run.failed;
    run.Done();
    co_return;
  }
  std::uint64_t now = NowNs();
  w.latency.Record(now - run.startNs);
  std::uint64_t last = run.lastNs.load();
  while (now > last && !run.lastNs.compare_exchange_weak(last, now)) {
  }
  ++run.greeted;
  {
    std::lock_guard hold(run.heldMutex);
    run.held.push_back(std::move(client));
  }
  run.Done();
}

}  // namespace

int RunBurst(const Options& o) {
  Workers workers(o.threads);
  BurstRun run(o, workers);
  if (!ParseEndpoint(o.server, run.server)) {
    std::fprintf(stderr, "tarvic_loadgen: bad --server %s\n", o.server.c_str());
    return 2;
  }
  run.startNs = NowNs();
  for (std::size_t t = 0; t < workers.size(); ++t) {
    asio::post(workers[t].ctx, [&run, &w = workers[t], t, n = workers.size()] {
      for (int i = int(t); i < run.o.sockets; i += int(n)) asio::co_spawn(w.ctx, Greeted(run, w, i), asio::detached);
    });
  }
  // Greetings that have not come by then are not coming in time.
  StopOnSignalOrAfter(workers, std::min(o.durationSeconds, o.maxSeconds));
  double cpu0 = CpuSeconds();
  workers.Run();
  double wall = double(NowNs() - run.startNs) / 1e9;

  Histogram greeting;
  for (std::size_t t = 0; t < workers.size(); ++t) greeting.Merge(workers[t].latency);
  int greeted = run.greeted.load();
  double allSeconds = double(run.lastNs.load() - run.startNs) / 1e9;
  std::string out = "{\"event\":\"report\",\"mode\":\"burst\"";
  out += ",\"sockets\":" + std::to_string(o.sockets);
  out += ",\"greeted\":" + std::to_string(greeted);
  out += ",\"failed\":" + std::to_string(run.failed.load());
  out += ",\"unanswered\":" + std::to_string(o.sockets - run.done.load());
  char buf[256];
  // The time of the last greeting, when every socket was greeted.
  if (greeted == o.sockets) {
    std::snprintf(buf, sizeof buf, ",\"all_greeted_seconds\":%.3f,\"greeted_per_second\":%.1f", allSeconds,
                  allSeconds > 0 ? greeted / allSeconds : 0.0);
  } else {
    std::snprintf(buf, sizeof buf, ",\"all_greeted_seconds\":null,\"greeted_per_second\":null");
  }
  out += buf;
  std::snprintf(buf, sizeof buf, ",\"wait_seconds\":%.3f", std::min(o.durationSeconds, o.maxSeconds));
  out += buf;
  out += ",\"greeting\":" + greeting.Json();
  out += "," + CpuJson(CpuSeconds() - cpu0, wall, o.threads);
  out += ",\"errors\":" + ErrorsJson(run.errors) + "}";
  PrintLine(out);
  std::fflush(stdout);
  _exit(0);  // thousands of sockets: let the kernel close them
}

}  // namespace bench
