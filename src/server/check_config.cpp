/*
 * Loads the file through LoadConfigFile, keeps nothing of the result, and turns success or failure
 * into a process exit code.
 */
#include "server/check_config.hpp"

#include "server/config_file.hpp"

#include <cstdio>

namespace tarvic::server {

int CheckConfig(const std::string& path) {
  std::string error;
  if (!LoadConfigFile(path, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s: the configuration is valid\n", path.c_str());
  return 0;
}

}  // namespace tarvic::server
