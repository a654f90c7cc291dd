#include "app/app.hpp"

#include <glog/logging.h>

#include <mutex>

namespace tarvic::app {

Application::Application(std::string name, std::string appID, std::string key, std::string secret, bool onlySSL,
                         bool enabled, bool userEvents, bool webHooks, std::string webHookURL)
    : Name(std::move(name)),
      AppID(std::move(appID)),
      Key(std::move(key)),
      Secret(std::move(secret)),
      OnlySSL(onlySSL),
      Enabled(enabled),
      UserEvents(userEvents),
      WebHooks(webHooks),
      URLWebHook(std::move(webHookURL)) {}

void Application::Connect(std::shared_ptr<connection::Connection> connection) {
  LOG(INFO) << "adding a new Connection " << connection->SocketID << " to Application " << Name;
  std::unique_lock hold(lock_);
  connections_[connection->SocketID] = std::move(connection);
}

std::shared_ptr<connection::Connection> Application::FindConnection(std::string_view socketID,
                                                                    std::string& error) const {
  std::shared_lock hold(lock_);
  auto it = connections_.find(std::string(socketID));
  if (it == connections_.end()) {
    error = "connection not found";
    return nullptr;
  }
  return it->second;
}

void Application::Disconnect(const std::string& socketID) {
  LOG(INFO) << "disconnecting socket " << socketID;
  std::string error;
  auto connection = FindConnection(socketID, error);
  if (!connection) {
    LOG(INFO) << "socket not found, " << error;
    return;
  }
  std::unique_lock hold(lock_);
  auto it = connections_.find(socketID);
  if (it != connections_.end() && it->second == connection) connections_.erase(it);
}

std::size_t Application::ConnectionCount() const {
  std::shared_lock hold(lock_);
  return connections_.size();
}

std::shared_ptr<Application> NewApplication(std::string name, std::string appID, std::string key,
                                            std::string secret, bool onlySSL, bool enabled, bool userEvents,
                                            bool webHooks, std::string webHookURL) {
  return std::make_shared<Application>(std::move(name), std::move(appID), std::move(key), std::move(secret),
                                       onlySSL, enabled, userEvents, webHooks, std::move(webHookURL));
}

}  // namespace tarvic::app
