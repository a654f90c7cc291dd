#pragma once

// The start routine: configuration, store, routes and listeners.

#include <string>

namespace tarvic::server {

// Loads the configuration file and serves until a listener fails, which ends
// the process. Returns only when the configuration cannot be loaded, with the
// exit status for that (1). With `portFile` set, once every listener is bound
// and the server runs, writes "KIND ADDRESS" per listener to that file (KIND
// http, https or metrics; ADDRESS as bound, e.g. 127.0.0.1:38211), whole:
// through PORTFILE.tmp and a rename.
int Start(const std::string& filename, const std::string& portFile = "");

}  // namespace tarvic::server
