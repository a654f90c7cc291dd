#pragma once

// The start routine: configuration, store, routes and listeners.

#include <string>

namespace tarvic {

// Loads the configuration file and serves until a listener fails, which ends
// the process. Returns only when the configuration cannot be loaded, with the
// exit status for that (1).
int Start(const std::string& filename);

}  // namespace tarvic
