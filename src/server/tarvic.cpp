#include "server/tarvic.hpp"

#include "app/app.hpp"
#include "app/store.hpp"
#include "cluster/broker.hpp"
#include "config/check.hpp"
#include "config/config.hpp"
#include "config/expand.hpp"
#include "http/http_server.hpp"
#include "io/heartbeat.hpp"
#include "io/redis.hpp"
#include "io/workers.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "metrics/reload.hpp"
#include "server/config_file.hpp"
#include "server/readiness.hpp"
#include "server/reload.hpp"
#include "server/routes.hpp"
#include "server/start_lines.hpp"
#include "server/shutdown.hpp"
#include "server/version.hpp"
#include "webhooks/webhooks.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvic::server {
namespace {

constexpr int kConfigFailure = 1;
constexpr int kListenerFailure = 255;

// A listener that cannot start ends the start: one line, no stack trace.
int ListenerFailure(const std::string& error) {
  LOG(ERROR) << error;
  logging::Flush();
  return kListenerFailure;
}

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Each worker beats four times a second, each beat a sample of its loop's
// lag; one that has not beaten for 3 s makes the node not ready.
constexpr auto kBeatPeriod = std::chrono::milliseconds(250);
constexpr auto kStallBound = std::chrono::seconds(3);

// Why /ready answers 503 now (one line per reason), or empty.
std::string Unready(const io::Heartbeat& heartbeat) {
  std::string why = Serving() ? "" : "shutting down\n";
  for (const auto& stall : heartbeat.Stalled(io::Heartbeat::Clock::now())) {
    why += "worker " + std::to_string(stall.worker) + " stalled for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall.since).count()) + " s\n";
  }
  return why;
}

// Writes `text` to PATH.tmp and renames it to PATH, so that a reader sees
// the whole file or none. The error text names the path and the reason.
bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    if (out) out.close();
    if (!out) {
      error = "write " + temporary + ": " + std::strerror(errno);
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "rename " + temporary + " to " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// The cluster's settings from the file's, which CheckSettings
// (config/check.hpp) passed.
cluster::Settings ClusterSettings(const config::Cluster& file) {
  cluster::Settings out;
  out.redis = *io::ParseRedisURL(file.RedisURL);
  out.nodeID = file.NodeID.empty() ? cluster::RandomNodeID() : file.NodeID;
  out.heartbeat = std::chrono::seconds(file.HeartbeatSeconds);
  out.nodeTimeout = std::chrono::seconds(file.NodeTimeoutSeconds);
  out.keyPrefix = file.KeyPrefix;
  return out;
}

// How long READY=1 waits for the node to join its cluster: long enough for
// a Redis that answers, short of systemd's start timeout (90 s by default).
constexpr auto kJoinBound = std::chrono::seconds(10);

}  // namespace

int Start(const std::string& filename, const std::string& portFile) {
  std::string error;
  std::optional<config::File> loaded = LoadConfigFile(filename, error);
  if (!loaded) {
    LOG(ERROR) << error;
    return kConfigFailure;
  }
  const config::File& file = *loaded;
  const std::int64_t loadedAt = std::time(nullptr);
  error = webhooks::InitWebhooks(webhooks::WebhookSettings{file.WebhookCAFile, file.WebhookMaxConnections});
  if (!error.empty()) {
    LOG(ERROR) << error;
    return kConfigFailure;
  }

  std::optional<cluster::Settings> clustered;
  if (!file.Cluster.RedisURL.empty()) clustered = ClusterSettings(file.Cluster);

  auto store = app::NewInMemory();
  for (const auto& entry : file.Apps) {
    std::string refused = store->AddApp(app::NewApplication(entry));
    if (!refused.empty()) {
      LOG(ERROR) << refused;
      return kConfigFailure;
    }
  }
  auto routes = NewRouteTable(store, file.Limits);

  io::Workers workers(file.Workers);
  // The broker lives on the first worker's loop, for the life of the process.
  std::unique_ptr<cluster::Broker> broker;
  if (clustered) {
    broker = std::make_unique<cluster::Broker>(workers.At(0).get_executor(), *clustered, store);
    for (const auto& application : store->Applications()) application->JoinCluster(broker.get());
    LOG(INFO) << "Joining the cluster at Redis " << clustered->redis.host << ":" << clustered->redis.port
              << " as node " << broker->NodeID();
  }
  http::ServerSettings settings;
  std::shared_ptr<http::Listener> https, plain;
  if (file.SSL.Enabled) {
    LOG(INFO) << "Starting HTTPS service on " << file.SSL.Host << " ...";
    https = http::Listen(workers, file.SSL.Host, *routes.router, settings,
                         http::TLSFiles{file.SSL.CertFile, file.SSL.KeyFile}, error);
    if (!https) return ListenerFailure(error);
  }
  LOG(INFO) << "Starting HTTP service on " << file.Host << " ...";
  plain = http::Listen(workers, file.Host, *routes.router, settings, std::nullopt, error);
  if (!plain) return ListenerFailure(error);
  std::vector<std::shared_ptr<http::Listener>> listeners{plain};
  if (https) listeners.push_back(https);
  std::vector<Bound> bound{{"http", http::BoundAddress(*plain)}};
  if (https) bound.push_back({"https", http::BoundAddress(*https)});
  std::unique_ptr<io::Heartbeat> heartbeat;
  std::unique_ptr<http::Router> metricsRoutes;
  // The metrics listener runs on a thread of its own, not on the workers it
  // watches: with every worker stuck, /ready still answers at once, and says
  // which worker is stuck.
  std::unique_ptr<io::Workers> metricsThread;
  auto reloads = std::make_shared<metrics::ReloadOutcome>(loadedAt);
  if (!file.Metrics.Host.empty()) {
    LOG(INFO) << "Starting metrics service on " << file.Metrics.Host << " ...";
    heartbeat = std::make_unique<io::Heartbeat>(workers.size(), kStallBound);
    auto lag = std::make_shared<metrics::WorkerLag>();
    std::function<std::string()> moreMetrics = [reloads, b = broker.get()] {
      return reloads->Render() + (b ? b->Metrics() : std::string());
    };
    metricsRoutes = metrics::NewMetricsRoutes(metrics::Sources{
        .store = store,
        .apiRequests = routes.apiRequests,
        .workerLag = lag,
        .publish = routes.consolePublish,
        .version = version,
        .revision = githash,
        .unready = [beats = heartbeat.get()] { return Unready(*beats); },
        .more = std::move(moreMetrics),
    });
    metricsThread = std::make_unique<io::Workers>(1);
    auto listener = http::Listen(*metricsThread, file.Metrics.Host, *metricsRoutes, settings, std::nullopt, error);
    if (!listener) return ListenerFailure(error);
    bound.push_back({"metrics", http::BoundAddress(*listener)});
    io::StartHeartbeat(workers, *heartbeat, kBeatPeriod,
                       [lag](io::Heartbeat::Clock::duration late) { lag->Observe(late); });
    // Runs until the process ends (Start does not return once serving).
    std::thread([loop = metricsThread.get()] { loop->Run(); }).detach();
  }
  std::function<boost::asio::awaitable<void>()> leave;
  if (broker) leave = [b = broker.get()] { return b->Withdraw(); };
  HandleShutdownSignals(workers.At(0), std::move(listeners), store, std::chrono::seconds(file.ShutdownSeconds),
                        std::move(leave));
  HandleReloadSignal(workers.At(0), std::make_shared<Reloader>(filename, file, store, broker.get(), reloads));
  if (broker) broker->Start();
  // Posted after the signal handlers' start on the same loop: once the port
  // file is there (one line per listener) or the service manager hears of
  // it, the server serves, SIGTERM shuts it down gracefully and SIGHUP
  // reloads.
  std::string lines;
  for (const Bound& listener : bound) lines += listener.kind + " " + listener.address + "\n";
  std::function<bool()> joined;
  if (broker) joined = [b = broker.get()] { return b->Joined(); };
  boost::asio::post(workers.At(0), [&context = workers.At(0), portFile, lines, joined = std::move(joined)] {
    std::string failure;
    if (!portFile.empty() && !WriteWhole(portFile, lines, failure)) LOG(FATAL) << "-port_file: " << failure;
    AnnounceReady(context, joined, kJoinBound);
  });
  PrintOut(StartLines(bound, store->Applications().size(), workers.size()));

  workers.Run();
  LOG(FATAL) << "the workers stopped";
  return 0;
}

}  // namespace tarvic::server
