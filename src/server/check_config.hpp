#pragma once

// `tarvic -check_config`: the configuration file read and checked as the
// start reads it, and nothing bound, started or logged to files, as
// `nginx -t` does; the unit's ExecReload runs it before it signals the
// server, so that a broken file fails the reload and leaves the server as
// it was.

#include <string>

namespace tarvic::server {

// Prints "PATH: the configuration is valid" on standard output and returns
// 0, or every problem found on standard error and returns 1.
int CheckConfig(const std::string& path);

}  // namespace tarvic::server
