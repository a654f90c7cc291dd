#pragma once

// The start routine: configuration, store, routes and listeners.

#include <string>

namespace tarvic::server {

// Loads the configuration file and serves until the process ends. Returns
// only when it cannot start, with the exit status: 1 when the configuration
// does not load, 255 when a listener cannot start (one ERROR line says why).
// Once serving, prints where it listens on standard output (start_lines.hpp). With `portFile` set, once every listener is bound
// and the server runs, writes "KIND ADDRESS" per listener to that file (KIND
// http, https or metrics; ADDRESS as bound, e.g. 127.0.0.1:38211), whole:
// through PORTFILE.tmp and a rename.
int Start(const std::string& filename, const std::string& portFile = "");

}  // namespace tarvic::server
