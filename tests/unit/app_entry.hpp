#pragma once

// An application's configuration entry for the unit tests: enabled, with
// client events on and every other setting at its default, so that a test
// writes only the settings it is about.

#include "config/config.hpp"

#include <string>
#include <utility>

namespace tarvic::test {

inline config::Application AppEntry(std::string appID, std::string key = "k", std::string secret = "s") {
  config::Application entry;
  entry.Name = "app-" + appID;
  entry.AppID = std::move(appID);
  entry.Key = std::move(key);
  entry.Secret = std::move(secret);
  entry.Enabled = true;
  entry.UserEvents = true;
  return entry;
}

}  // namespace tarvic::test
