// The checks of a decoded file that look at more than one key at a time:
// whether its applications can be served as written. Start runs them after
// Decode (config.hpp) and before anything is built from the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tarvic::config {

// Returns std::nullopt when the applications can be served. Otherwise the
// whole error text, "config: invalid applications:\n  PROBLEM\n  PROBLEM...",
// with every problem in entry order. A problem names the entry (by its name
// and its position in `apps`, counted from 1) and the key, never a value:
//   - an enabled entry with an empty app_id, key or secret: anyone could sign
//     with an empty secret, and no request can name an empty app_id or key;
//   - an entry whose app_id or key, not empty, is that of an earlier entry,
//     enabled or not: the store finds the first, so the later one is never
//     reached (or a disabled one answers for an enabled one);
//   - a webhooks.url whose userinfo would be read as the host
//     (http::UserinfoAmbiguous), shown with its userinfo masked.
std::optional<std::string> CheckApplications(const std::vector<Application>& apps);

}  // namespace tarvic::config
