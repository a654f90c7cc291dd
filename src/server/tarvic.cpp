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
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// What the start builds from the file before anything runs.
struct Loaded {
  config::File file;
  std::int64_t at = 0;  // when the file loaded, for the reload metrics
  std::shared_ptr<app::InMemory> store;
  // The one client every application's webhooks are posted with, the
  // reload's new applications' too.
  std::shared_ptr<webhooks::Client> webhookClient;
};

// Loads and checks the file, sets up the webhook client and fills the
// store; nullopt, the ERROR line written, when any of that fails.
std::optional<Loaded> LoadAndCheck(const std::string& filename) {
  std::string error;
  std::optional<config::File> file = LoadConfigFile(filename, error);
  if (!file) {
    LOG(ERROR) << error;
    return std::nullopt;
  }
  Loaded loaded{.file = std::move(*file), .at = std::time(nullptr), .store = app::NewInMemory(),
                .webhookClient = std::make_shared<webhooks::Client>()};
  error = loaded.webhookClient->Configure(loaded.file.WebhookCAFile, loaded.file.WebhookMaxConnections);
  if (!error.empty()) {
    LOG(ERROR) << error;
    return std::nullopt;
  }
  for (const auto& entry : loaded.file.Apps) {
    std::string refused = loaded.store->AddApp(app::NewApplication(entry, loaded.webhookClient));
    if (!refused.empty()) {
      LOG(ERROR) << refused;
      return std::nullopt;
    }
  }
  return loaded;
}

// With a cluster configured, the broker, on the first worker's loop for the
// life of the process, with every application joined to it; else null. It
// starts once the signals are handed over.
std::unique_ptr<cluster::Broker> JoinCluster(const config::Cluster& file, io::Workers& workers,
                                             const std::shared_ptr<app::InMemory>& store) {
  if (file.RedisURL.empty()) return nullptr;
  const cluster::Settings settings = ClusterSettings(file);
  auto broker = std::make_unique<cluster::Broker>(workers.At(0).get_executor(), settings, store);
  for (const auto& application : store->Applications()) application->JoinCluster(broker.get());
  LOG(INFO) << "Joining the cluster at Redis " << settings.redis.host << ":" << settings.redis.port << " as node "
            << broker->NodeID();
  return broker;
}

// The client listeners and where they are bound, plain HTTP first.
struct Listeners {
  std::vector<std::shared_ptr<http::Listener>> serving;
  std::vector<Bound> bound;
};

// Opens HTTPS (when enabled), then HTTP; false with `error` set when one
// cannot start.
bool OpenListeners(const config::File& file, io::Workers& workers, const http::Router& router, Listeners& out,
                   std::string& error) {
  std::shared_ptr<http::Listener> https;
  if (file.SSL.Enabled) {
    LOG(INFO) << "Starting HTTPS service on " << file.SSL.Host << " ...";
    https = http::Listen(workers, file.SSL.Host, router, http::ServerSettings{},
                         http::TLSFiles{file.SSL.CertFile, file.SSL.KeyFile}, error);
    if (!https) return false;
  }
  LOG(INFO) << "Starting HTTP service on " << file.Host << " ...";
  auto plain = http::Listen(workers, file.Host, router, http::ServerSettings{}, std::nullopt, error);
  if (!plain) return false;
  out.serving = {plain};
  out.bound = {{"http", http::BoundAddress(*plain)}};
  if (https) {
    out.serving.push_back(https);
    out.bound.push_back({"https", http::BoundAddress(*https)});
  }
  return true;
}

// What the metrics listener serves from, kept for the life of the process.
// It runs on a thread of its own, not on the workers it watches: with every
// worker stuck, /ready still answers at once, and says which worker is stuck.
struct MetricsService {
  std::unique_ptr<io::Heartbeat> heartbeat;
  std::unique_ptr<http::Router> routes;
  std::unique_ptr<io::Workers> thread;
};

// Opens the metrics listener, adds it to `bound` and starts the workers'
// heartbeat; false with `error` set when the listener cannot start.
// `more` renders the other parts' families.
bool StartMetrics(io::Workers& workers, const Loaded& loaded, const RouteTable& routes,
                  std::function<std::string()> more, MetricsService& out, std::vector<Bound>& bound,
                  std::string& error) {
  const std::string& host = loaded.file.Metrics.Host;
  LOG(INFO) << "Starting metrics service on " << host << " ...";
  out.heartbeat = std::make_unique<io::Heartbeat>(workers.size(), kStallBound);
  auto lag = std::make_shared<metrics::WorkerLag>();
  out.routes = metrics::NewMetricsRoutes(metrics::Sources{
      .store = loaded.store,
      .apiRequests = routes.apiRequests,
      .workerLag = lag,
      .publish = routes.consolePublish,
      .version = version,
      .revision = githash,
      .unready = [beats = out.heartbeat.get()] { return Unready(*beats); },
      .more = std::move(more),
  });
  out.thread = std::make_unique<io::Workers>(1);
  auto listener = http::Listen(*out.thread, host, *out.routes, http::ServerSettings{}, std::nullopt, error);
  if (!listener) return false;
  bound.push_back({"metrics", http::BoundAddress(*listener)});
  io::StartHeartbeat(workers, *out.heartbeat, kBeatPeriod,
                     [lag](io::Heartbeat::Clock::duration late) { lag->Observe(late); });
  // Runs until the process ends (Start does not return once serving).
  std::thread([loop = out.thread.get()] { loop->Run(); }).detach();
  return true;
}

// From here SIGTERM shuts the server down gracefully (the node withdrawing
// from its cluster) and SIGHUP reloads `filename`, both on the first
// worker's loop.
void HandOverSignals(io::Workers& workers, std::vector<std::shared_ptr<http::Listener>> listeners,
                     const std::string& filename, const Loaded& loaded, cluster::Broker* broker,
                     std::shared_ptr<metrics::ReloadOutcome> reloads) {
  std::function<boost::asio::awaitable<void>()> leave;
  if (broker) leave = [broker] { return broker->Withdraw(); };
  HandleShutdownSignals(workers.At(0), std::move(listeners), loaded.store,
                        std::chrono::seconds(loaded.file.ShutdownSeconds), std::move(leave));
  auto reloader =
      std::make_shared<Reloader>(filename, loaded.file, loaded.store, loaded.webhookClient, broker, reloads);
  HandleReloadSignal(workers.At(0), std::move(reloader));
}

// Posted after the signal handlers' start on the same loop: once the port
// file is there (one line per listener) or the service manager hears of it,
// the server serves, SIGTERM shuts it down gracefully and SIGHUP reloads.
void AnnounceWhenServing(io::Workers& workers, const std::vector<Bound>& bound, const std::string& portFile,
                         cluster::Broker* broker) {
  std::string lines;
  for (const Bound& listener : bound) lines += listener.kind + " " + listener.address + "\n";
  std::function<bool()> joined;
  if (broker) joined = [broker] { return broker->Joined(); };
  boost::asio::post(workers.At(0), [&context = workers.At(0), portFile, lines, joined = std::move(joined)] {
    std::string failure;
    if (!portFile.empty() && !WriteWhole(portFile, lines, failure)) LOG(FATAL) << "-port_file: " << failure;
    AnnounceReady(context, joined, kJoinBound);
  });
}

}  // namespace

int Start(const std::string& filename, const std::string& portFile) {
  std::optional<Loaded> loaded = LoadAndCheck(filename);
  if (!loaded) return kConfigFailure;
  const config::File& file = loaded->file;
  const RouteTable routes = NewRouteTable(loaded->store, file.Limits);
  io::Workers workers(file.Workers);
  std::unique_ptr<cluster::Broker> broker = JoinCluster(file.Cluster, workers, loaded->store);

  std::string error;
  Listeners listeners;
  if (!OpenListeners(file, workers, *routes.router, listeners, error)) return ListenerFailure(error);
  auto reloads = std::make_shared<metrics::ReloadOutcome>(loaded->at);
  MetricsService metricsService;
  std::function<std::string()> moreMetrics = [reloads, b = broker.get()] {
    return reloads->Render() + (b ? b->Metrics() : std::string());
  };
  if (!file.Metrics.Host.empty() &&
      !StartMetrics(workers, *loaded, routes, std::move(moreMetrics), metricsService, listeners.bound, error)) {
    return ListenerFailure(error);
  }

  HandOverSignals(workers, listeners.serving, filename, *loaded, broker.get(), reloads);
  if (broker) broker->Start();
  AnnounceWhenServing(workers, listeners.bound, portFile, broker.get());
  PrintOut(StartLines(listeners.bound, loaded->store->Applications().size(), workers.size()));

  workers.Run();
  LOG(FATAL) << "the workers stopped";
  return 0;
}

}  // namespace tarvic::server
