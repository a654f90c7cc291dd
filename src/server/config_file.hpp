#pragma once

// Reading the configuration file: at the start, and again at each reload.

#include "config/config.hpp"

#include <optional>
#include <string>

namespace tarvic::server {

// The error text names the path and the reason, as "open PATH: reason".
bool ReadFile(const std::string& path, std::string& text, std::string& error);

// The file read, its ${...} expanded from the environment, decoded, and
// checked (config/check.hpp, and a readable webhook_ca_file); nullopt with
// `error` (which never quotes a secret) when it does not load: every check's
// refusal, one after the other, once the file decodes.
std::optional<config::File> LoadConfigFile(const std::string& path, std::string& error);

}  // namespace tarvic::server
