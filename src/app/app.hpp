#pragma once

// One tenant of the server: the credentials and switches of its
// configuration entry, fixed at construction and read without a lock, and
// its run-time tables of open connections, under the application's lock.

#include "connection/connection.hpp"

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvic::app {

class Application {
 public:
  const std::string Name;
  const std::string AppID;
  const std::string Key;
  const std::string Secret;
  const bool OnlySSL;
  const bool Enabled;
  const bool UserEvents;
  const bool WebHooks;
  const std::string URLWebHook;

  Application(std::string name, std::string appID, std::string key, std::string secret, bool onlySSL,
              bool enabled, bool userEvents, bool webHooks, std::string webHookURL);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers a connection under its socket ID, replacing any other.
  void Connect(std::shared_ptr<connection::Connection> connection);
  // The registered connection, or null with `error` "connection not found".
  std::shared_ptr<connection::Connection> FindConnection(std::string_view socketID, std::string& error) const;
  // Takes the socket out of its channels and unregisters it.
  void Disconnect(const std::string& socketID);

  std::size_t ConnectionCount() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<connection::Connection>> connections_;
};

std::shared_ptr<Application> NewApplication(std::string name, std::string appID, std::string key,
                                            std::string secret, bool onlySSL, bool enabled, bool userEvents,
                                            bool webHooks, std::string webHookURL);

}  // namespace tarvic::app
