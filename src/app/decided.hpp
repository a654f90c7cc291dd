#pragma once

// What a join or a leave changed, whoever decided it: this node alone, from
// the channel's outcome (core::Joined, core::Left), or the cluster, from
// Redis's answer (ClusterJoined, ClusterLeft). The application turns a
// record into the reply, the messages and the webhooks in one tail, so that
// nothing after the decision asks who took it.

#include "app/cluster.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvic::app {

struct JoinDecided {
  bool refused = false;       // presence: refused for the member limit, nothing changed
  bool occupied = false;      // the first subscription of the channel
  bool userAdded = false;     // presence: the user's first socket
  bool userReplaced = false;  // presence: the socket was in as another user, whose last socket it was
  std::string replacedUser;
  // The join took out a removal held for a return (delay_removals): neither
  // that removal's webhook nor this join's is sent.
  bool occupiedReturned = false;
  bool userReturned = false;
  // Presence: the member list the reply shows, at `sequence` of the
  // cluster's member messages; 0: the channel's own list.
  std::uint64_t sequence = 0;
  std::vector<std::pair<std::string, std::string>> members;
  std::optional<std::size_t> count;  // the subscription count this node told: its webhook
};

struct LeaveDecided {
  bool userRemoved = false;  // presence: the user's last socket
  bool vacated = false;      // the last subscription
  std::string user;
  std::optional<std::size_t> count;  // the subscription count this node told: its webhook
  std::string hold;  // the token the cluster held the removals under (delay_removals); empty: none
};

// The cluster's answers as records.
JoinDecided DecidedBy(ClusterJoined joined);
LeaveDecided DecidedBy(ClusterLeft left, std::string hold);

}  // namespace tarvic::app
