/*
 * Loads a configuration in stages: read the text, expand the environment, decode, check. Expansion
 * comes before decoding, so a variable's value is parsed as part of the file. A failed read or
 * decode ends the load at once, while the later checks gather their refusals into one error.
 */
#include "server/config_file.hpp"

#include "config/check.hpp"
#include "config/expand.hpp"
#include "utils/utils.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarvic::server {

bool ReadFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path + ": " + utils::LowerFirst(std::strerror(errno));
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = "read " + path + ": input/output error";
    return false;
  }
  // Assigned only on success: a file that cannot be opened leaves the caller's string as it was.
  text = buffer.str();
  return true;
}

std::optional<config::File> LoadConfigFile(const std::string& path, std::string& error) {
  std::string text;
  if (!ReadFile(path, text, error)) return std::nullopt;
  config::File file;
  if (auto failure = config::Decode(config::ExpandEnv(text), file)) {
    error = *failure;
    return std::nullopt;
  }
  // Every check runs, so that one look at the error shows all there is to mend.
  std::vector<std::string> refusals;
  if (auto refused = config::CheckApplications(file.Apps)) refusals.push_back(std::move(*refused));
  if (auto refused = config::CheckSettings(file)) refusals.push_back(std::move(*refused));
  // The content read into `ca` is dropped; only whether the file can be read counts here. An empty
  // webhook_ca_file skips the test.
  if (std::string ca, unreadable; !file.WebhookCAFile.empty() && !ReadFile(file.WebhookCAFile, ca, unreadable)) {
    refusals.push_back("config: webhook_ca_file: " + unreadable);
  }
  if (refusals.empty()) return file;
  error.clear();
  for (const std::string& r : refusals) error += (error.empty() ? "" : "\n") + r;
  return std::nullopt;
}

}  // namespace tarvic::server
