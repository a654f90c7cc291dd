#pragma once

// What each node of a cluster tells the others of its open connections, for
// the applications' connection limits (limits.max_connections). At every
// heartbeat a node writes its count per application into its own key,
// P:connections:N, which lives for the node timeout (so a dead node's count
// goes with it), and reads back the keys of the other nodes. A node then
// knows its own count exactly and the others' as they stood at their last
// heartbeat: sockets that open on several nodes within one heartbeat may
// take an application a little past its limit.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvic::cluster {

// A node's report: each application's ID and count, as fields.
std::string EncodeConnectionReport(const std::vector<std::pair<std::string, std::size_t>>& counts);

// Adds a report's counts to `sums` (application ID -> connections); false,
// adding nothing, when it is malformed.
bool AddConnectionReport(std::string_view report, std::unordered_map<std::string, std::size_t>& sums);

}  // namespace tarvic::cluster
