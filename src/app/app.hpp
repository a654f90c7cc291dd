#pragma once

// One tenant of the server: the credentials and switches of its
// configuration entry, fixed at construction and read without a lock.

#include <memory>
#include <string>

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
};

std::shared_ptr<Application> NewApplication(std::string name, std::string appID, std::string key,
                                            std::string secret, bool onlySSL, bool enabled, bool userEvents,
                                            bool webHooks, std::string webHookURL);

}  // namespace tarvic::app
