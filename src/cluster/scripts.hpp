#pragma once

// The Lua scripts that make the cluster's decisions inside Redis, one at a
// time for the whole cluster: a channel's first subscription and its last,
// a user's first socket in a presence channel and its last, and the
// removal of a dead node's sockets. Each runs atomically, so exactly one
// node sees each transition; the member messages a script decides are
// published on the bus in the same run, in the cluster's one order.
//
// Keys, under the prefix P, for application A (written as its length, a
// colon and its bytes) and channel C:
//   P:subs:A:C           hash  socket -> its node; on a presence channel
//                              node \n join-sequence \n user-length \n user info
//   P:nodes:A:C          hash  node -> its sockets in the channel
//   P:users:A:C          hash  user -> its sockets in the channel (presence)
//   P:channels:A         set   the occupied channels of A
//   P:node-channels:N    set   the channels node N has sockets in (A's field then C)
//   P:heartbeat:N        string with a time to live: node N is alive
//   P:nodes              set   the nodes that may have state
//   P:sequence           the last number given to a member message
//   P:count-told:A:C     string  the subscription count last told (counting on);
//                              0 for a minute once the channel is empty
//   P:count-gate:A:C     string with a time to live of 5 s: a big channel
//                              told its count lately
// and the bus, the pub/sub channel P:bus (cluster/bus.hpp).
//
// Every script takes ARGV[1] the prefix, ARGV[2] the calling node and
// ARGV[3] an application ID (empty when it names none), then its own.

#include <string_view>

namespace tarvic::cluster {

enum class Script {
  // ARGV 4..: channel, socket, presence "1"/"0", user, info, member_added
  // data. Returns {occupied, user added, user replaced, replaced user,
  // sequence, then user and info of each member} (presence: the members as
  // the join left them). ARGV 10, 11: the subscription count message's head
  // and tail (empty: counting off); a new socket in a channel that is not
  // presence then also returns {count told, count, ms to check again}.
  kJoin,
  // ARGV 4..: channel, socket. Returns {user removed, vacated, user}.
  // ARGV 6, 7: as kJoin's 10, 11, with {count told, count, ms to check
  // again} at the end.
  kLeave,
  // ARGV 4..: node, most channels, "1" to take out a live node too.
  // Returns {more to do, then app, channel, user removed or "", vacated for
  // each change}.
  kRemoveNode,
  // ARGV 4..: channel, presence, then per socket the socket ID (presence:
  // and user, info, member_added data). Makes the calling node's sockets in
  // the channel exactly those. Returns {occupied, vacated, count of users
  // added, the users added, the users removed}.
  kSync,
  // ARGV 4: "1" for user counts. Returns {channel, user count} pairs.
  kChannels,
  // ARGV 4: channel. Returns {subscriptions, users}.
  kCounts,
  // ARGV 4: channel. Returns the user IDs.
  kUsers,
  // ARGV 4..: channel, the count message's head and tail. Tells the
  // channel's subscription count when it is not the one told last (the
  // check after a big channel's gate, or after the cluster changed it).
  // Returns {count told, count, ms to check again}.
  kCount,
};

inline constexpr Script kScripts[] = {Script::kJoin,     Script::kLeave,  Script::kRemoveNode, Script::kSync,
                                      Script::kChannels, Script::kCounts, Script::kUsers,      Script::kCount};

// The whole text of a script, its shared functions included.
std::string_view ScriptText(Script script);

}  // namespace tarvic::cluster
