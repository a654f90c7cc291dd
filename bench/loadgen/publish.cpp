// publish mode: signed POST /apps/ID/events on keep-alive connections, one
// request in flight on each, either at a fixed rate (each event stamped
// with its scheduled time, so a publisher that falls behind shows up in the
// latency instead of hiding it) or as fast as the window allows. The window
// bounds the events in flight: the receivers add what they got to shared
// counters, and the publisher waits while published x expected - received
// is over window x expected, so a fan-out run measures the server's pace
// without building a backlog that only grows. With several servers
// (--server A,B,...: the nodes of a cluster) the connections take them in
// turn, so the publishes are spread over all of them.
#include "../common/crypto.hpp"
#include "runtime.hpp"
#include "ws_client.hpp"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace bench {

namespace {

// State shared by the publishers, one coroutine per connection, spread over the workers. next
// hands out event numbers, so the connections together follow one sequence; the mutex guards the
// two maps. t0, endNs and active are set before the first publisher is spawned. The publisher that
// brings active to zero stops the workers, and RunPublish then reads the totals.
struct PubRun {
  const Options& o;
  Workers& workers;
  std::vector<tcp::endpoint> servers;
  Progress progress;
  std::atomic<std::uint64_t> next{0};
  std::uint64_t t0 = 0, endNs = 0;
  std::atomic<std::uint64_t> sent{0}, ok{0}, failed{0}, stalls{0}, reconnects{0};
  std::atomic<int> active{0};
  std::mutex mutex;
  std::map<int, std::uint64_t> statuses;
  std::map<std::string, int> errors;
  std::string pad;

  PubRun(const Options& opt, Workers& w) : o(opt), workers(w), pad(std::size_t(std::max(0, opt.payload)), 'x') {}

  void Error(const std::string& e) {
    std::lock_guard hold(mutex);
    if (errors.size() < 20 || errors.count(e)) ++errors[e];
  }
  void Status(int s) {
    std::lock_guard hold(mutex);
    ++statuses[s];
  }
};

std::string Request(const PubRun& r, const tcp::endpoint& server, crypto::Signer& signer, const std::string& channel,
                    std::uint64_t ts) {
  const Options& o = r.o;
  // Written already escaped, because it goes between quotes in body as a JSON string; the pad is
  // all x and needs no escaping.
  std::string data = "{\\\"ts\\\":" + std::to_string(ts) + ",\\\"pad\\\":\\\"" + r.pad + "\\\"}";
  std::string body = "{\"name\":\"bench-event\",\"channels\":[" + JsonString(channel) + "],\"data\":\"" + data + "\"}";
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  std::string path = "/apps/" + o.appID + "/events";
  // Pusher's signing rule wants the parameters sorted by name, so keep this order. The signature
  // covers method, path and this query, with body_md5 binding the body; auth_signature is
  // therefore added afterwards.
  std::string query = "auth_key=" + o.key + "&auth_timestamp=" + std::to_string(wall.tv_sec) +
                      "&auth_version=1.0&body_md5=" + signer.Md5Hex(body);
  std::string signature = signer.HmacSha256Hex("POST\n" + path + "\n" + query);
  std::string req = "POST " + path + "?" + query + "&auth_signature=" + signature + " HTTP/1.1\r\nHost: " +
                    server.address().to_string() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

// Reads one response; the status, or -1 when the connection ended.
asio::awaitable<int> ReadResponse(tcp::socket& socket, std::string& buf, bool& closeAfter) {
  char chunk[4096];
  for (;;) {
    auto headEnd = buf.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string_view head(buf.data(), headEnd);
      int status = -1;
      if (head.size() >= 12 && head.substr(0, 5) == "HTTP/") {
        // In "HTTP/1.1 200 OK" the three digits sit at offsets 9 to 11. A head that does not begin
        // like this leaves -1, which the caller treats as a lost connection.
        std::from_chars(head.data() + 9, head.data() + 12, status);
      }
      std::size_t length = 0;
      closeAfter = false;
      std::size_t lineStart = head.find("\r\n");
      while (lineStart != std::string_view::npos && lineStart < head.size()) {
        // lineStart stands on the line break before a header, so the status line is skipped. head
        // stops short of the blank line, so the last header has no line end, and that ends the
        // loop.
        lineStart += 2;
        auto lineEnd = head.find("\r\n", lineStart);
        auto line = head.substr(lineStart, lineEnd == std::string_view::npos ? head.npos : lineEnd - lineStart);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
          auto v = line.substr(15);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          std::from_chars(v.data(), v.data() + v.size(), length);
        } else if (line.size() > 11 && strncasecmp(line.data(), "connection:", 11) == 0) {
          closeAfter = line.find("close") != std::string_view::npos;
        }
        lineStart = lineEnd;
      }
      // A head of 100 bytes with a Content-Length of 13 is complete at 117 bytes. Until then more
      // is read and the head is parsed again; bytes beyond the response stay in buf.
      if (buf.size() >= headEnd + 4 + length) {
        buf.erase(0, headEnd + 4 + length);
        co_return status;
      }
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // This can happen in the middle of a response; the part already read stays in buf, and the
    // caller clears it.
    if (ec || n == 0) co_return -1;
    buf.append(chunk, n);
  }
}

asio::awaitable<bool> Connect(PubRun& r, tcp::socket& socket, int index) {
  boost::system::error_code ignored;
  socket.close(ignored);
  // The server depends on the index alone, so a reconnect returns to the same one: with two
  // servers, connections 0 and 2 use the first, 1 and 3 the second.
  auto ec = co_await ConnectFrom(socket, SourceAddress(r.o, index), r.servers[std::size_t(index) % r.servers.size()]);
  if (ec) r.Error("connect: " + ec.message());
  co_return !ec;
}

asio::awaitable<void> Publisher(PubRun& r, Worker& w, int index) {
  const Options& o = r.o;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  std::string buf;
  crypto::Signer signer(o.secret);  // per connection: connections never share a thread's context
  bool connected = co_await Connect(r, socket, index);
  while (connected) {
    // A number is taken once: an event whose request fails is not sent again, so o.count limits
    // attempts, not successes.
    std::uint64_t k = r.next.fetch_add(1);
    if (o.count && k >= o.count) break;
    std::uint64_t ts;
    if (o.rate > 0) {
      // At a rate of 1000, event 500 is due 0.5 s after t0. A publisher that is late does not
      // wait, and keeps the due time as ts.
      ts = r.t0 + std::uint64_t(double(k) * 1e9 / o.rate);
      if (ts >= r.endNs) break;
      std::uint64_t now = NowNs();
      if (ts > now) {
        timer.expires_after(std::chrono::nanoseconds(ts - now));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    } else if (NowNs() >= r.endNs) {
      break;
    }
    if (o.window > 0 && r.progress.Ready()) {
      std::uint64_t waitStart = NowNs();
      // With expect 50 and window 100, event 1000 needs the deliveries of the 1000 before it,
      // 50,000, to be nearly in: at 44,000 seen the gap of 6,000 is over 5,000 and the publisher
      // waits until 45,000.
      while (double(k) * o.expect - double(r.progress.Sum()) > o.window * o.expect) {
        if (NowNs() - waitStart > 2000000000ull) {  // deliveries lost (a socket closed?): go on
          ++r.stalls;
          break;
        }
        timer.expires_after(std::chrono::microseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    std::uint64_t sendNs = NowNs();
    // Without a rate the stamp is taken after the window wait, which so stays out of the delivery
    // latency. w.latency runs from sendNs in both modes and measures the request alone.
    if (o.rate <= 0) ts = sendNs;
    std::string req = Request(r, r.servers[std::size_t(index) % r.servers.size()], signer, ChannelFor(o, int(k % std::uint64_t(std::max(1, o.channels)))), ts);
    ++r.sent;
    if (!w.firstNs) w.firstNs = sendNs;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    bool closeAfter = false;
    int status = ec ? -1 : co_await ReadResponse(socket, buf, closeAfter);
    std::uint64_t done = NowNs();
    w.lastNs = done;
    if (status < 0) {
      ++r.failed;
      r.Error("connection ended");
      // Half a response left in buf would be read as the start of the next one. If the reconnect
      // fails, this publisher ends and the others take the remaining numbers.
      buf.clear();
      ++r.reconnects;
      connected = co_await Connect(r, socket, index);
      continue;
    }
    r.Status(status);
    w.latency.Record(done - sendNs);
    if (status >= 200 && status < 300) {
      ++r.ok;
    } else {
      ++r.failed;
    }
    // The response was complete and has been counted, but the server will close this connection,
    // so the next request needs a new one.
    if (closeAfter) {
      buf.clear();
      ++r.reconnects;
      connected = co_await Connect(r, socket, index);
    }
  }
  if (--r.active == 0) r.workers.Stop();
}

}  // namespace

int RunPublish(const Options& o) {
  Workers workers(o.threads);
  PubRun r(o, workers);
  // substr with npos takes the whole rest, so a single address needs no special case.
  for (std::string_view rest = o.server; !rest.empty();) {
    auto comma = rest.find(',');
    tcp::endpoint e;
    if (!ParseEndpoint(rest.substr(0, comma), e)) {
      std::fprintf(stderr, "tarvic_loadgen: bad --server %s\n", o.server.c_str());
      return 2;
    }
    r.servers.push_back(e);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (r.servers.empty()) {
    std::fprintf(stderr, "tarvic_loadgen: no --server\n");
    return 2;
  }
  if (!o.progressPath.empty() && o.progressSlots > 0) {
    std::string error;
    if (!r.progress.Open(o.progressPath, o.progressSlots, error)) {
      std::fprintf(stderr, "tarvic_loadgen: %s\n", error.c_str());
      return 2;
    }
  }
  double cpuStart = CpuSeconds();
  r.t0 = NowNs() + 10000000;  // 10 ms for every connection to open
  r.endNs = r.t0 + std::uint64_t(o.durationSeconds * 1e9);
  // Set before spawning: a publisher that fails to connect at once must not bring the count to
  // zero while others are still to start.
  r.active = o.connections;
  for (int c = 0; c < o.connections; ++c) {
    auto& w = workers[std::size_t(c) % workers.size()];
    asio::co_spawn(w.ctx, Publisher(r, w, c), asio::detached);
  }
  // Publishers stop by themselves at endNs; the extra 30 seconds bound the wait for requests still
  // unanswered.
  StopOnSignalOrAfter(workers, std::min(o.maxSeconds, o.durationSeconds + 30));
  workers.Run();
  double cpu = CpuSeconds() - cpuStart;

  // Let the receivers finish what is in flight before reporting.
  std::uint64_t drained = 0;
  // Waits at most 3 s for ok x expect deliveries, for example 1000 x 50 = 50,000. CPU was read
  // above, so this polling stays out of it. With no window, drained stays 0.
  if (o.window > 0 && r.progress.Ready()) {
    std::uint64_t deadline = NowNs() + 3000000000ull;
    double want = double(r.ok.load()) * o.expect;
    while (double(drained = r.progress.Sum()) < want && NowNs() < deadline) usleep(1000);
  }

  Histogram latency;
  std::uint64_t firstNs = 0, lastNs = 0;
  for (std::size_t t = 0; t < workers.size(); ++t) {
    latency.Merge(workers[t].latency);
    // A firstNs of 0 means the worker sent nothing, so it must not become the minimum.
    if (workers[t].firstNs && (!firstNs || workers[t].firstNs < firstNs)) firstNs = workers[t].firstNs;
    lastNs = std::max(lastNs, workers[t].lastNs);
  }
  double span = lastNs > firstNs ? double(lastNs - firstNs) / 1e9 : 0;
  std::string out = "{\"event\":\"report\",\"mode\":\"publish\"";
  out += ",\"sent\":" + std::to_string(r.sent.load());
  out += ",\"ok\":" + std::to_string(r.ok.load());
  out += ",\"failed\":" + std::to_string(r.failed.load());
  out += ",\"stalls\":" + std::to_string(r.stalls.load());
  out += ",\"reconnects\":" + std::to_string(r.reconnects.load());
  out += ",\"delivered_seen\":" + std::to_string(drained);
  out += ",\"first_ns\":" + std::to_string(firstNs);
  out += ",\"last_ns\":" + std::to_string(lastNs);
  char buf[128];
  // The rate counts 2xx responses, over the time from the first send to the last finished request,
  // failed ones included.
  std::snprintf(buf, sizeof buf, ",\"seconds\":%.6f,\"per_second\":%.1f", span, span > 0 ? double(r.ok) / span : 0.0);
  out += buf;
  out += ",\"request_latency\":" + latency.Json(false);
  out += ",\"statuses\":{";
  bool first = true;
  for (const auto& [s, n] : r.statuses) {
    if (!first) out += ",";
    first = false;
    out += "\"" + std::to_string(s) + "\":" + std::to_string(n);
  }
  out += "},\"errors\":" + ErrorsJson(r.errors);
  out += "," + CpuJson(cpu, span, o.threads) + "}";
  PrintLine(out);
  std::fflush(stdout);
  // _exit runs no destructors and flushes no stdio buffers, hence the fflush before it.
  _exit(0);
}

}  // namespace bench
