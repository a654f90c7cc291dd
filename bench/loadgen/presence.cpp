// presence mode: M members hold a presence channel, then J churners join
// and leave it in a loop (subscribe with a signed auth, wait for the
// subscription_succeeded with the member list, unsubscribe) for the run's
// duration. Each join and leave is announced to every member, so the rate
// of joins and leaves measures the server's presence work at M members.
// Members can be sharded over processes: those with --churners 0 only hold
// their members (and count announcements) until signalled; one process
// with --members 0 runs the churners.
#include "../common/crypto.hpp"
#include "runtime.hpp"
#include "ws_client.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace bench {

namespace {

// State shared by the member and churner coroutines, which run on several worker threads: hence
// the atomics, and the mutex around errors. The plain time and CPU fields rely on order instead.
// StartChurn sets endNs before it spawns the churners that read it, the last churner to finish
// writes cpuAtEnd, and RunPresence builds its report after the workers have run.
struct PresRun {
  const Options& o;
  Workers& workers;
  tcp::endpoint server;
  std::string channel;
  std::atomic<int> membersDone{0}, membersFailed{0}, churnersActive{0};
  std::atomic<std::uint64_t> joins{0}, leaves{0}, refused{0};
  std::uint64_t startNs = NowNs(), churnStartNs = 0, endNs = 0;
  std::atomic<std::uint64_t> churnEndNs{0};
  double cpuAtChurn = 0, cpuAtEnd = 0;
  std::mutex mutex;
  std::map<std::string, int> errors;

  PresRun(const Options& opt, Workers& w) : o(opt), workers(w) {
    channel = opt.channel.rfind("presence-", 0) == 0 ? opt.channel : "presence-" + opt.channel;
  }
  void Error(const std::string& e) {
    std::lock_guard hold(mutex);
    // Holds at most 20 distinct messages; one already in the map goes on being counted after that.
    if (errors.size() < 20 || errors.count(e)) ++errors[e];
  }
  void StartChurn();
};

// ...\"socket_id\":\"ID\"... inside connection_established's data text.
std::string SocketID(std::string_view text) {
  // The greeting's data is JSON inside a JSON string, so its quotes arrive with a backslash before
  // them: socket_id\":\"12.34\" yields 12.34.
  static constexpr std::string_view marker = "socket_id\\\":\\\"";
  auto p = text.find(marker);
  if (p == std::string_view::npos) return {};
  p += marker.size();
  auto q = text.find("\\\"", p);
  if (q == std::string_view::npos) return {};
  return std::string(text.substr(p, q - p));
}

std::string SubscribeMessage(const PresRun& r, const std::string& socketID, const std::string& userID) {
  std::string channelData = "{\"user_id\":" + JsonString(userID) + ",\"user_info\":{}}";
  // The signature covers the socket ID, so a message fits one connection and is built after its
  // greeting. It is taken over channelData as plain JSON, before JsonString quotes it for the
  // message.
  std::string auth =
      r.o.key + ":" + crypto::HmacSha256Hex(r.o.secret, socketID + ":" + r.channel + ":" + channelData);
  return "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":" + JsonString(r.channel) +
         ",\"auth\":" + JsonString(auth) + ",\"channel_data\":" + JsonString(channelData) + "}}";
}

// Opens the socket and reads the greeting; the socket ID, empty on failure.
asio::awaitable<std::string> Greet(PresRun& r, WsClient& client, int index) {
  std::string error;
  if (!co_await client.Open(SourceAddress(r.o, index), r.server, r.o.key, error)) {
    r.Error(error);
    co_return std::string();
  }
  std::string_view text;
  if (!co_await client.NextText(text)) {
    r.Error("closed before connection_established");
    co_return std::string();
  }
  std::string id = SocketID(text);
  if (id.empty()) r.Error("no socket_id in: " + std::string(text.substr(0, 120)));
  co_return id;
}

// Waits for this channel's subscription_succeeded, skipping announcements.
asio::awaitable<bool> AwaitSucceeded(PresRun& r, WsClient& client, std::uint64_t* announcements) {
  std::string_view text;
  while (co_await client.NextText(text)) {
    if (text.find("\"pusher_internal:subscription_succeeded\"") != std::string_view::npos) co_return true;
    if (text.find("\"pusher:error\"") != std::string_view::npos) {
      ++r.refused;
      r.Error("refused: " + std::string(text.substr(0, 160)));
      co_return false;
    }
    if (announcements) ++*announcements;
  }
  r.Error("closed while subscribing");
  co_return false;
}

asio::awaitable<void> Member(PresRun& r, Worker& w, int index) {
  WsClient client(co_await asio::this_coro::executor, std::uint32_t(index) * 2654435761u + 7);
  std::string id = co_await Greet(r, client, index);
  // userOffset shifts the IDs so that processes can hold different users: index 5 with offset 1000
  // is m1005.
  bool ok = !id.empty() && co_await client.SendText(SubscribeMessage(r, id, "m" + std::to_string(index + r.o.userOffset)));
  ok = ok && co_await AwaitSucceeded(r, client, nullptr);
  // membersFailed goes up before membersDone, so the member that completes the count reports this
  // failure in the ready line. Failed members count as done too; otherwise one bad socket would
  // keep the churn from starting.
  if (!ok) ++r.membersFailed;
  if (++r.membersDone == r.o.members) r.StartChurn();
  if (!ok) co_return;
  std::string_view text;
  // Reading on holds the membership until the workers stop. The prefix matches members added and
  // removed alike, and joins of members that subscribe later are counted along with the churn.
  while (co_await client.NextText(text)) {
    if (text.find("\"pusher_internal:member_") != std::string_view::npos) ++w.other;
  }
}

asio::awaitable<void> Churner(PresRun& r, Worker& w, int index) {
  WsClient client(co_await asio::this_coro::executor, std::uint32_t(index) * 2654435761u + 11);
  int socketIndex = r.o.members + index;
  std::string id = co_await Greet(r, client, socketIndex);
  std::string userID = "c" + std::to_string(index + r.o.userOffset);
  std::string subscribe = id.empty() ? std::string() : SubscribeMessage(r, id, userID);
  std::string unsubscribe = "{\"event\":\"pusher:unsubscribe\",\"data\":{\"channel\":" + JsonString(r.channel) + "}}";
  bool ok = !id.empty();
  // The deadline is checked between cycles, so the last one may finish after endNs; churnEndNs
  // records the real end.
  while (ok && NowNs() < r.endNs) {
    std::uint64_t start = NowNs();
    ok = co_await client.SendText(subscribe) && co_await AwaitSucceeded(r, client, nullptr);
    if (!ok) break;
    std::uint64_t now = NowNs();
    w.latency.Record(now - start);
    ++r.joins;
    // No reply to the unsubscribe is awaited: a leave counts once it is sent, and the next
    // subscribe follows on the same socket.
    ok = co_await client.SendText(unsubscribe);
    if (ok) ++r.leaves;
  }
  std::uint64_t now = NowNs();
  std::uint64_t prev = r.churnEndNs.load();
  // Keeps the latest finish among the churners: a failed exchange reloads prev, and the loop ends
  // once prev is no longer smaller.
  while (now > prev && !r.churnEndNs.compare_exchange_weak(prev, now)) {
  }
  // Churners that failed come through here too, so the count still reaches zero. CPU is read
  // before the 200 ms wait, which stays out of the figure.
  if (--r.churnersActive == 0) {
    r.cpuAtEnd = CpuSeconds();
    // A moment for the last announcements to reach the members.
    auto timer = std::make_shared<asio::steady_timer>(r.workers[0].ctx, std::chrono::milliseconds(200));
    // The handler holds a copy of the shared pointer; without it the timer would be destroyed on
    // return and the wait cancelled.
    timer->async_wait([&r, timer](const boost::system::error_code&) { r.workers.Stop(); });
  }
}

void PresRun::StartChurn() {
  churnStartNs = NowNs();
  cpuAtChurn = CpuSeconds();
  endNs = churnStartNs + std::uint64_t(o.durationSeconds * 1e9);
  char buf[256];
  std::snprintf(buf, sizeof buf, "{\"event\":\"ready\",\"members\":%d,\"failed\":%d,\"connect_seconds\":%.3f}",
                o.members, membersFailed.load(), double(churnStartNs - startNs) / 1e9);
  PrintLine(buf);
  // Set before the first spawn, since a churner on another thread may fail and decrement at once.
  // With no churners, nothing is spawned and the members just go on holding.
  churnersActive = o.churners;
  for (int j = 0; j < o.churners; ++j) {
    auto& w = workers[std::size_t(j) % workers.size()];
    asio::co_spawn(w.ctx, Churner(*this, w, j), asio::detached);
  }
}

}  // namespace

int RunPresence(const Options& o) {
  Workers workers(o.threads);
  PresRun r(o, workers);
  if (!ParseEndpoint(o.server, r.server)) {
    std::fprintf(stderr, "tarvic_loadgen: bad --server %s\n", o.server.c_str());
    return 2;
  }
  for (int i = 0; i < o.members; ++i) {
    auto& w = workers[std::size_t(i) % workers.size()];
    asio::co_spawn(w.ctx, Member(r, w, i), asio::detached);
  }
  // With no members, nobody completes the count in Member, so the churn is started from here.
  if (o.members == 0) asio::post(workers[0].ctx, [&r] { r.StartChurn(); });
  // A churning run gets up to 60 seconds beyond its duration for the members to connect and
  // subscribe.
  StopOnSignalOrAfter(workers, o.churners > 0 ? std::min(o.maxSeconds, o.durationSeconds + 60) : o.maxSeconds);
  workers.Run();

  Histogram joinLatency;
  std::uint64_t announcements = 0;
  for (std::size_t t = 0; t < workers.size(); ++t) {
    joinLatency.Merge(workers[t].latency);
    announcements += workers[t].other;
  }
  std::uint64_t end = o.churners > 0 ? r.churnEndNs.load() : NowNs();  // holders: until signalled
  // If the churn never started, or no churner finished, the span stays 0 and the rate below is
  // given as 0.0 instead of dividing by zero.
  double span = r.churnStartNs && end > r.churnStartNs ? double(end - r.churnStartNs) / 1e9 : 0;
  double cpu = (r.cpuAtEnd > 0 ? r.cpuAtEnd : CpuSeconds()) - r.cpuAtChurn;
  std::string out = "{\"event\":\"report\",\"mode\":\"presence\"";
  out += ",\"members\":" + std::to_string(o.members);
  out += ",\"members_failed\":" + std::to_string(r.membersFailed.load());
  out += ",\"churners\":" + std::to_string(o.churners);
  out += ",\"joins\":" + std::to_string(r.joins.load());
  out += ",\"leaves\":" + std::to_string(r.leaves.load());
  out += ",\"refused\":" + std::to_string(r.refused.load());
  out += ",\"announcements_received\":" + std::to_string(announcements);
  char buf[128];
  // Joins and leaves are added up: 300 of each in 2 seconds give 300.0 per second.
  std::snprintf(buf, sizeof buf, ",\"seconds\":%.6f,\"per_second\":%.1f", span,
                span > 0 ? double(r.joins + r.leaves) / span : 0.0);
  out += buf;
  out += ",\"join_latency\":" + joinLatency.Json();
  out += ",\"errors\":" + ErrorsJson(r.errors);
  out += "," + CpuJson(cpu, span, o.threads) + "}";
  PrintLine(out);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace bench
