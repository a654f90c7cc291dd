// subscribe and idle modes: N sockets, each greeted and subscribed to its
// channel, then either receiving events (each event's data carries the
// publisher's CLOCK_MONOTONIC time stamp, so every receive is a latency
// sample) or just held open. A share of them can stop reading once
// subscribed, to stand for slow consumers.
#include "runtime.hpp"
#include "ws_client.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace bench {

namespace {

// The time stamp the publisher wrote into the data: ...\"ts\":DIGITS...
std::uint64_t TimeStamp(std::string_view text) {
  // The event data is JSON inside a JSON string, so the quote after ts arrives with a backslash
  // before it. from_chars stops at the first non-digit. The result 0 means no usable stamp, and
  // the caller then counts the message as other.
  static constexpr std::string_view marker = "ts\\\":";
  auto p = text.find(marker);
  if (p == std::string_view::npos) return 0;
  p += marker.size();
  std::uint64_t v = 0;
  auto [end, err] = std::from_chars(text.data() + p, text.data() + text.size(), v);
  return err == std::errc() ? v : 0;
}

// Picks an index when the running total index * slowFraction crosses a whole number, which spreads
// slow sockets evenly and needs no shared state. With 0.25, index 3 is slow because floor(1.0) >
// floor(0.75), and index 7 is the next.
bool IsSlow(const Options& o, int index) {
  if (o.slowFraction <= 0) return false;
  return std::floor(double(index + 1) * o.slowFraction) > std::floor(double(index) * o.slowFraction);
}

struct Run;

// Opens one worker's share of the sockets, with at most limit handshakes under way. Its coroutines
// run on that worker's io_context, so the fields need no lock.
struct Launcher {
  Run* run = nullptr;
  Worker* worker = nullptr;
  std::vector<int> indices;
  std::size_t next = 0;
  int inflight = 0;
  int limit = 1;
  std::vector<std::unique_ptr<WsClient>> parked;  // slow consumers, kept open unread
  void More();
};

// State shared by the coroutines of all workers, hence the atomics and the mutex around errors. It
// must outlive the workers' run, since coroutines and launchers hold references and pointers to
// it.
struct Run {
  const Options& o;
  Workers& workers;
  tcp::endpoint server;
  Progress progress;
  std::uint64_t startNs = NowNs();
  std::atomic<int> done{0}, subscribed{0}, failed{0}, slow{0}, closedEarly{0};
  std::atomic<std::uint64_t> readyNs{0};
  std::atomic<bool> measuring{false};
  double cpuAtFirst = 0;
  double cpuAtReady = 0;
  std::mutex errorsMutex;
  std::map<std::string, int> errors;
  std::vector<Launcher> launchers;
  std::atomic<bool> stopping{false};

  Run(const Options& opt, Workers& w) : o(opt), workers(w) {}

  void Error(const std::string& e) {
    std::lock_guard hold(errorsMutex);
    // Keeps at most 20 distinct texts, while texts already known go on being counted, so varied
    // server answers cannot grow the map without bound.
    if (errors.size() < 20 || errors.count(e)) ++errors[e];
  }

  void Done(bool ok);
};

// Takes one socket through upgrade, greeting and subscription, reports the outcome to Run::Done
// exactly once, then either parks the socket or receives until it closes. The multiplier gives
// neighbouring indices very different mask seeds.
asio::awaitable<void> Subscriber(Run& run, Launcher& l, int index) {
  const Options& o = run.o;
  Worker& w = *l.worker;
  auto client = std::make_unique<WsClient>(co_await asio::this_coro::executor, std::uint32_t(index) * 2654435761u + 1);
  std::string error;
  std::string channel = ChannelFor(o, index);
  bool ok = co_await client->Open(SourceAddress(o, index), run.server, o.key, error);
  std::string_view text;
  if (ok) {
    ok = co_await client->NextText(text);
    if (!ok) {
      error = "closed before connection_established";
    } else if (text.find("\"pusher:connection_established\"") == std::string_view::npos) {
      ok = false;
      // The excerpt is copied into a string because text is only a view and owns no bytes.
      error = "no connection_established: " + std::string(text.substr(0, 120));
    }
  }
  if (ok) {
    ok = co_await client->SendText("{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":" + JsonString(channel) + "}}");
    if (!ok) error = "write subscribe";
  }
  // Other messages may come before the confirmation; they are skipped, and only a pusher:error or
  // a closed connection ends the wait in failure.
  while (ok) {
    ok = co_await client->NextText(text);
    if (!ok) {
      error = "closed before subscription_succeeded";
      break;
    }
    if (text.find("\"pusher_internal:subscription_succeeded\"") != std::string_view::npos) break;
    if (text.find("\"pusher:error\"") != std::string_view::npos) {
      ok = false;
      error = "subscribe refused: " + std::string(text.substr(0, 160));
    }
  }
  // Reached after success and failure alike, so a refused socket also frees its place for the
  // next. Otherwise failures would use up the limit and the remaining sockets would never start.
  --l.inflight;
  l.More();
  if (!ok) {
    run.Error(error);
    run.Done(false);
    co_return;
  }
  run.Done(true);
  if (IsSlow(o, index)) {
    ++run.slow;
    // The client must move out of this frame before the coroutine ends, since destroying it would
    // close the socket. Nobody reads it from here on, so unread data piles up on the connection.
    l.parked.push_back(std::move(client));
    co_return;
  }

  ws::Frame f;
  for (;;) {
    std::uint64_t got = 0;
    // One clock reading serves all the frames parsed in this pass. Parsing comes before Fill
    // because events may already sit in the buffer behind the subscription reply.
    std::uint64_t now = NowNs();
    ws::ParseResult r;
    bool closed = false;
    while ((r = client->Next(f)) == ws::ParseResult::kFrame) {
      if (f.opcode == ws::kText) {
        std::uint64_t ts = TimeStamp(f.payload);
        if (ts) {
          // A stamp later than now would wrap around in unsigned arithmetic, so it is recorded as
          // 0.
          w.latency.Record(now > ts ? now - ts : 0);
          ++got;
        } else {
          ++w.other;
        }
      } else if (f.opcode == ws::kClose) {
        closed = true;
        break;
      }
    }
    if (got) {
      // The plain load keeps the usual path cheap; the exchange lets exactly one worker win and
      // store the CPU time at the first event.
      if (!run.measuring.load(std::memory_order_relaxed) && !run.measuring.exchange(true)) {
        run.cpuAtFirst = CpuSeconds();
      }
      w.received += got;
      if (!w.firstNs) w.firstNs = now;
      w.lastNs = now;
      run.progress.Add(o.progressSlot, got);
    }
    if (closed || r == ws::ParseResult::kError) break;
    if (!co_await client->Fill()) break;
  }
  if (!run.stopping) ++run.closedEarly;
}

void Launcher::More() {
  while (inflight < limit && next < indices.size()) {
    ++inflight;
    asio::co_spawn(worker->ctx, Subscriber(*run, *this, indices[next++]), asio::detached);
  }
}

// Counts the outcome before raising done, so the one caller that brings done to o.sockets sees the
// final totals and alone prints the ready line.
void Run::Done(bool ok) {
  if (ok) ++subscribed;
  else ++failed;
  if (++done != o.sockets) return;
  std::uint64_t now = NowNs();
  readyNs = now;
  cpuAtReady = CpuSeconds();
  double seconds = double(now - startNs) / 1e9;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"event\":\"ready\",\"sockets\":%d,\"subscribed\":%d,\"failed\":%d,\"connect_seconds\":%.3f,"
                "\"connects_per_second\":%.1f}",
                o.sockets, subscribed.load(), failed.load(), seconds, seconds > 0 ? subscribed.load() / seconds : 0.0);
  PrintLine(buf);
  // The hold starts only now, when every socket has succeeded or failed, so connecting does not
  // eat into it.
  if (o.mode == "idle" && o.holdSeconds > 0) {
    auto timer = std::make_shared<asio::steady_timer>(workers[0].ctx);
    timer->expires_after(std::chrono::milliseconds(std::int64_t(o.holdSeconds * 1000)));
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
      if (!ec) workers.Stop();
    });
  }
}

}  // namespace

int RunSubscribe(const Options& o) {
  Workers workers(o.threads);
  Run run(o, workers);
  if (!ParseEndpoint(o.server, run.server)) {
    std::fprintf(stderr, "tarvic_loadgen: bad --server %s\n", o.server.c_str());
    return 2;
  }
  if (!o.progressPath.empty() && o.progressSlot >= 0) {
    std::string error;
    // Mapping slot + 1 slots is just enough to reach this receiver's own: slot 2 needs 3.
    if (!run.progress.Open(o.progressPath, o.progressSlot + 1, error)) {
      std::fprintf(stderr, "tarvic_loadgen: %s\n", error.c_str());
      return 2;
    }
  }
  // Sized once, before pointers to the elements are handed out; resizing later would leave those
  // dangling.
  run.launchers.resize(workers.size());
  for (std::size_t t = 0; t < workers.size(); ++t) {
    auto& l = run.launchers[t];
    l.run = &run;
    l.worker = &workers[t];
    // The process-wide limit is split by whole division, so 256 over 6 workers gives 42 each, and
    // never less than 1.
    l.limit = std::max(1, o.connectConcurrency / int(workers.size()));
  }
  for (int i = 0; i < o.sockets; ++i) run.launchers[std::size_t(i) % workers.size()].indices.push_back(i);
  for (std::size_t t = 0; t < workers.size(); ++t) {
    // Posting makes More run on the thread that owns the launcher; nothing happens until Run
    // starts the contexts.
    asio::post(workers[t].ctx, [l = &run.launchers[t]] { l->More(); });
  }
  StopOnSignalOrAfter(workers, o.maxSeconds);
  workers.Run();
  run.stopping = true;
  std::uint64_t stopNs = NowNs();
  double cpuNow = CpuSeconds();

  Histogram latency;
  std::uint64_t received = 0, other = 0, firstNs = 0, lastNs = 0;
  for (std::size_t t = 0; t < workers.size(); ++t) {
    auto& w = workers[t];
    latency.Merge(w.latency);
    received += w.received;
    other += w.other;
    // Zero marks a worker that received no stamped event, so it must not win the minimum.
    if (w.firstNs && (!firstNs || w.firstNs < firstNs)) firstNs = w.firstNs;
    lastNs = std::max(lastNs, w.lastNs);
  }
  std::uint64_t readyNs = run.readyNs.load();
  // If some handshake never finished, readyNs is still 0 and the connect time runs to the stop
  // instead.
  double connectSeconds = double((readyNs ? readyNs : stopNs) - run.startNs) / 1e9;
  double span = lastNs > firstNs ? double(lastNs - firstNs) / 1e9 : 0;

  std::string out = "{\"event\":\"report\",\"mode\":" + JsonString(o.mode);
  out += ",\"sockets\":" + std::to_string(o.sockets);
  out += ",\"subscribed\":" + std::to_string(run.subscribed.load());
  out += ",\"failed\":" + std::to_string(run.failed.load());
  out += ",\"slow\":" + std::to_string(run.slow.load());
  out += ",\"closed_early\":" + std::to_string(run.closedEarly.load());
  char buf[256];
  std::snprintf(buf, sizeof buf, ",\"connect_seconds\":%.3f,\"connects_per_second\":%.1f", connectSeconds,
                connectSeconds > 0 ? run.subscribed.load() / connectSeconds : 0.0);
  out += buf;
  out += ",\"received\":" + std::to_string(received);
  out += ",\"other\":" + std::to_string(other);
  out += ",\"first_ns\":" + std::to_string(firstNs);
  out += ",\"last_ns\":" + std::to_string(lastNs);
  std::snprintf(buf, sizeof buf, ",\"seconds\":%.6f,\"per_second\":%.1f", span, span > 0 ? double(received) / span : 0.0);
  out += buf;
  out += ",\"latency\":" + latency.Json();
  // Once events have arrived, CPU time is counted from the first of them, which leaves out the
  // work before it. Otherwise the CPU used up to readiness is set against the connect time.
  if (run.measuring) {
    out += "," + CpuJson(cpuNow - run.cpuAtFirst, span, o.threads);
  } else {
    out += "," + CpuJson(run.cpuAtReady, connectSeconds, o.threads);
  }
  out += ",\"errors\":{";
  bool first = true;
  for (const auto& [e, n] : run.errors) {
    if (!first) out += ",";
    first = false;
    out += JsonString(e) + ":" + std::to_string(n);
  }
  out += "}}";
  PrintLine(out);
  // _exit skips the flush that stdio does at a normal exit, so buffered output has to go out
  // first.
  std::fflush(stdout);
  _exit(0);  // tens of thousands of sockets and coroutine frames: let the kernel clean up
}

}  // namespace bench
