#pragma once

// The entry of `tarvic -new-app NAME`: an application for the configuration
// file's `apps`, with fresh credentials from the system's random source.

#include <string>
#include <string_view>

namespace tarvic::server {

// YAML lines of one `apps` entry, indented to paste under `apps:`: the name,
// a 7-digit app_id, a key of 20 hexadecimal digits, a secret of 32 random
// bytes in hexadecimal, enabled.
std::string NewAppEntry(std::string_view name);

}  // namespace tarvic::server
