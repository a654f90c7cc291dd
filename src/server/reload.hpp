#pragma once

// SIGHUP re-reads the configuration file's applications and applies them to
// the running server at once, without a restart:
//   - an entry with a new app_id is added;
//   - an application whose app_id is gone is removed, and its sockets are
//     closed with 4003, as a disabled application's;
//   - any other change (name, key, secret, switches, webhooks) takes effect
//     for every later request; its sockets stay, unless the application was
//     disabled (4003) or began to refuse plain HTTP (its plain sockets get
//     4000).
// Applications left as they were notice nothing. A file that does not load
// changes nothing and is logged as one ERROR line. Every other setting needs
// a restart: a change to one is logged and left for the next start. The
// service manager is told of the reload (server/notify.hpp), and the
// metrics of its outcome (metrics/reload.hpp).

#include "config/config.hpp"
#include "metrics/reload.hpp"

#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tarvic::app {
class Cluster;
class Storage;
}  // namespace tarvic::app

namespace tarvic::webhooks {
class Client;
}

namespace tarvic::server {

// The keys of the settings that differ between the two files and that only
// a restart applies, in file order.
std::vector<std::string> RestartOnlyChanges(const config::File& running, const config::File& loaded);

// What applying a file's applications did, by application name.
struct AppChanges {
  std::vector<std::string> added, removed, changed;
};

// Makes the store's applications those of `loaded`, given that `running`
// is what it holds now. New applications post their webhooks through
// `client`, and join `cluster` when there is one.
AppChanges ApplyApplications(const std::vector<config::Application>& running,
                             const std::vector<config::Application>& loaded, app::Storage& store,
                             const std::shared_ptr<webhooks::Client>& client, app::Cluster* cluster);

// The file, the configuration the server runs on, and where it goes.
class Reloader {
 public:
  Reloader(std::string filename, config::File running, std::shared_ptr<app::Storage> store,
           std::shared_ptr<webhooks::Client> webhookClient, app::Cluster* cluster,
           std::shared_ptr<metrics::ReloadOutcome> outcome);
  // Reads the file again and applies its applications; logs what changed,
  // or why nothing did, and records the outcome.
  void Reload();

 private:
  // False when the file did not load, and nothing changed.
  bool Apply();

  const std::string filename_;
  config::File running_;
  std::shared_ptr<app::Storage> store_;
  const std::shared_ptr<webhooks::Client> webhookClient_;
  app::Cluster* const cluster_;
  std::shared_ptr<metrics::ReloadOutcome> outcome_;
};

// Reloads on every SIGHUP while the server serves, on `context`'s thread.
void HandleReloadSignal(boost::asio::io_context& context, std::shared_ptr<Reloader> reloader);

}  // namespace tarvic::server
