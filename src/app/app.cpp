#include "app/app.hpp"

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

std::shared_ptr<Application> NewApplication(std::string name, std::string appID, std::string key,
                                            std::string secret, bool onlySSL, bool enabled, bool userEvents,
                                            bool webHooks, std::string webHookURL) {
  return std::make_shared<Application>(std::move(name), std::move(appID), std::move(key), std::move(secret),
                                       onlySSL, enabled, userEvents, webHooks, std::move(webHookURL));
}

}  // namespace tarvic::app
