/*
 * Applies a configuration file read again to the running store by comparing its application
 * entries with those applied before. The signal handler calls Reloader::Reload, which sets Apply
 * between two notices to the service manager; Apply loads the file and lets ApplyApplications edit
 * the store. The comparison starts from running_, not from the store, so running_.Apps has to
 * follow what was applied. Entries are matched by AppID alone: a new AppID under an old name is a
 * removal and an addition.
 */
#include "server/reload.hpp"

#include "app/app.hpp"
#include "app/store.hpp"
#include "logging/log.hpp"
#include "protocol/errors.hpp"
#include "server/config_file.hpp"
#include "server/notify.hpp"
#include "server/readiness.hpp"
#include "server/shutdown.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>

namespace tarvic::server {
namespace {

// The pointer leads into `apps` and holds only while that vector is unchanged; null means no such
// entry. Of two entries with the same id, the first is found.
const config::Application* FindEntry(const std::vector<config::Application>& apps, const std::string& appID) {
  auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.AppID == appID; });
  return it == apps.end() ? nullptr : &*it;
}

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A multi-line error (a list of YAML problems) on one log line.
std::string OneLine(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else if (c != ' ' || out.empty() || out.back() != ' ') {
      // Runs of spaces shrink to one, also after the "; " put in for a line break, so an indented
      // "a:\n    b" becomes "a:; b".
      out.push_back(c);
    }
  }
  return out;
}

// One async_wait takes one signal, so the handler arms the next. Its captures keep the signal set
// and the reloader alive between signals.
void ArmSignal(std::shared_ptr<boost::asio::signal_set> signals, std::shared_ptr<Reloader> reloader) {
  signals->async_wait([signals, reloader](const boost::system::error_code& ec, int) {
    if (ec) return;
    // The wait is armed again even when shutdown has begun and nothing is reloaded. Letting go of
    // the last reference would destroy the set and restore SIGHUP's default action, which ends the
    // process.
    if (Serving()) reloader->Reload();
    ArmSignal(signals, reloader);
  });
}

}  // namespace

std::vector<std::string> RestartOnlyChanges(const config::File& running, const config::File& loaded) {
  std::vector<std::string> keys;
  auto check = [&](const char* key, bool same) {
    if (!same) keys.emplace_back(key);
  };
  check("host", running.Host == loaded.Host);
  check("ssl", running.SSL == loaded.SSL);
  check("profiling", running.Profiling == loaded.Profiling);
  check("workers", running.Workers == loaded.Workers);
  check("limits", running.Limits == loaded.Limits);
  check("webhook_ca_file", running.WebhookCAFile == loaded.WebhookCAFile);
  check("shutdown_seconds", running.ShutdownSeconds == loaded.ShutdownSeconds);
  check("webhook_max_connections", running.WebhookMaxConnections == loaded.WebhookMaxConnections);
  check("metrics", running.Metrics == loaded.Metrics);
  check("cluster", running.Cluster == loaded.Cluster);
  return keys;
}

AppChanges ApplyApplications(const std::vector<config::Application>& running,
                             const std::vector<config::Application>& loaded, app::Storage& store,
                             const std::shared_ptr<webhooks::Client>& client, app::Cluster* cluster) {
  AppChanges changes;
  const auto disabled = static_cast<std::uint16_t>(protocol::applicationDisabled.Code);
  const auto onlySSL = static_cast<std::uint16_t>(protocol::applicationOnlyAcceptsSSL.Code);
  // Removals first, so that a key that moves to a new entry is found there.
  for (const auto& before : running) {
    if (FindEntry(loaded, before.AppID)) continue;
    // Looked up before RemoveApp, after which the store would no longer give the application whose
    // sockets are to be closed.
    auto found = store.GetAppByAppID(before.AppID);
    store.RemoveApp(before.AppID);
    if (found.application) found.application->CloseConnections(disabled);
    changes.removed.push_back(before.Name);
  }
  for (const auto& entry : loaded) {
    const config::Application* before = FindEntry(running, entry.AppID);
    if (!before) continue;
    // Equal entries are skipped entirely, so no Reconfigure reaches an application whose entry is
    // the same.
    if (*before == entry) continue;
    auto found = store.GetAppByAppID(entry.AppID);
    // An application that the store does not hold is passed over and not reported as changed.
    if (!found.application) continue;
    found.application->Reconfigure(entry);
    // Only the step from one state to the other closes sockets, after the new settings are in
    // place. Enabled true to false closes them all, even if OnlySSL was switched on in the same
    // edit; OnlySSL false to true on an enabled entry closes the plain ones; a mere rename closes
    // none.
    if (before->Enabled && !entry.Enabled) {
      found.application->CloseConnections(disabled);
    } else if (entry.Enabled && entry.OnlySSL && !before->OnlySSL) {
      found.application->CloseConnections(onlySSL, /*plainOnly=*/true);
    }
    changes.changed.push_back(entry.Name);
  }
  for (const auto& entry : loaded) {
    if (FindEntry(running, entry.AppID)) continue;
    auto application = app::NewApplication(entry, client);
    // Joined before AddApp, so that the application is already in the cluster when the store
    // begins to hand it out. A null `cluster` skips this.
    if (cluster) application->JoinCluster(cluster);
    store.AddApp(std::move(application));
    changes.added.push_back(entry.Name);
  }
  return changes;
}

// `running` must describe the applications already in `store`, or the first reload compares
// against the wrong entries. `cluster` is a plain pointer that the Reloader does not own: it must
// outlive it, or be null.
Reloader::Reloader(std::string filename, config::File running, std::shared_ptr<app::Storage> store,
                   std::shared_ptr<webhooks::Client> webhookClient, app::Cluster* cluster,
                   std::shared_ptr<metrics::ReloadOutcome> outcome)
    : filename_(std::move(filename)),
      running_(std::move(running)),
      store_(std::move(store)),
      webhookClient_(std::move(webhookClient)),
      cluster_(cluster),
      outcome_(std::move(outcome)) {}

void Reloader::Reload() {
  // Asked once, so that RELOADING=1 is followed by READY=1 or neither is sent. The closing READY=1
  // goes out after a failed load too, because the server carries on with what it had.
  const bool told = Announced();
  if (told) Notify(ReloadingState());
  if (Apply()) {
    outcome_->Succeeded(std::time(nullptr));
  } else {
    outcome_->Failed();
  }
  if (told) Notify("READY=1");
}

bool Reloader::Apply() {
  std::string error;
  std::optional<config::File> loaded = LoadConfigFile(filename_, error);
  if (!loaded) {
    LOG(ERROR) << "reload: " << OneLine(error) << "; still running on the configuration loaded before";
    return false;
  }
  for (const auto& key : RestartOnlyChanges(running_, *loaded)) {
    LOG(WARNING) << "reload: ignored the change to " << key << ": it takes effect at the next start";
  }
  AppChanges changes = ApplyApplications(running_.Apps, loaded->Apps, *store_, webhookClient_, cluster_);
  // Must follow ApplyApplications, which reads both lists. Only Apps is taken over: the other
  // settings keep the values of the start, so a change to `workers`, say, is warned of at each
  // reload while the file still differs.
  running_.Apps = std::move(loaded->Apps);
  LOG(INFO) << "reload: " << filename_ << " has " << running_.Apps.size()
            << (running_.Apps.size() == 1 ? " application" : " applications") << "; added "
            << changes.added.size() << (changes.added.empty() ? "" : " (" + Names(changes.added) + ")")
            << ", removed " << changes.removed.size()
            << (changes.removed.empty() ? "" : " (" + Names(changes.removed) + ")") << ", changed "
            << changes.changed.size() << (changes.changed.empty() ? "" : " (" + Names(changes.changed) + ")");
  return true;
}

void HandleReloadSignal(boost::asio::io_context& context, std::shared_ptr<Reloader> reloader) {
  auto signals = std::make_shared<boost::asio::signal_set>(context, SIGHUP);
  ArmSignal(std::move(signals), std::move(reloader));
}

}  // namespace tarvic::server
