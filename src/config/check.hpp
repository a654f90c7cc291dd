// The checks of a decoded file that the decoder's types cannot make: whether
// its applications can be served as written, and whether its own settings
// can be used. The start, a reload and -check_config run them after Decode
// (config.hpp) and before anything is built from the file.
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
//     (utils::UserinfoAmbiguous), shown with its userinfo masked.
std::optional<std::string> CheckApplications(const std::vector<Application>& apps);

// Returns std::nullopt when the server's settings can be used. Otherwise the
// whole error text, "config: invalid settings:\n  PROBLEM\n  PROBLEM...",
// each problem naming its key, never a value (a Redis URL may hold a
// password):
//   - a port of host, ssl.host (with ssl.enabled) or metrics.host written in
//     digits and over 65535 (0 stays: any free port);
//   - with cluster.redis_url set: a URL that is not redis://..., a node_id
//     the cluster cannot use, a node timeout not above the heartbeat, an
//     empty key_prefix or one with spaces.
std::optional<std::string> CheckSettings(const File& file);

}  // namespace tarvic::config
