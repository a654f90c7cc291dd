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
//   P:held-vacated:A:C   string with a time to live: a held channel_vacated, the token of its hold
//                              ("" once taken out)
//   P:held-member:A:C'U  the same for member_removed of user U (C' the channel as a field)
//   P:cache:A:C          string with a time to live: the cache channel's last
//                              API event, as subscribers got it
//   P:cache-miss:A:C     string with a time to live: a subscriber found the
//                              cache empty and its webhook went out
//   P:user-nodes:A:U     hash  node -> its sockets signed in as user U
//   P:node-users:N       set   the users node N has signed-in sockets of (A's field then U)
//   P:count-told:A:C     string  the subscription count last told (counting on);
//                              0 for a minute once the channel is empty
//   P:count-gate:A:C     string with a time to live of 5 s: a big channel
//                              told its count lately
// and the bus, the pub/sub channel P:bus (cluster/bus.hpp).
//
// The scripts are the files of cluster/lua/: prelude.lua, then for the
// scripts of signed-in users user_helpers.lua, then the script's own.
//
// Every script takes ARGV[1] the prefix, ARGV[2] the calling node and
// ARGV[3] an application ID (empty when it names none), then its own.

#include <string_view>

namespace tarvic::cluster {

enum class Script {
  // ARGV 4..: channel, socket, presence "1"/"0", user, info, member_added
  // data, member limit (0: none), the subscription count message's head and
  // tail (empty: counting off). Returns {occupied, user added, user
  // replaced, replaced user, sequence, then on a channel that is not
  // presence {count told, count, ms to check again} (all 0 for a socket
  // that was in already), on presence the user and info of each member (the
  // members as the join left them), then whether it took out a held
  // channel_vacated and a held member_removed, then last "1" when the member
  // limit refused the join (nothing changed) or "0"}.
  kJoin,
  // ARGV 4..: channel, socket, the token to hold its removals under (or
  // empty), the count message's head and tail. Returns {user removed,
  // vacated, user, then count told, count, ms to check again}.
  kLeave,
  // ARGV 4..: node, most channels, "1" to take out a live node too.
  // Returns {more to do, then app, channel, user removed or "", vacated for
  // each change}.
  kRemoveNode,
  // ARGV 4..: channel, presence, then per socket the socket ID (presence:
  // and user, info, member_added data). Makes the calling node's sockets in
  // the channel exactly those. Returns {occupied, vacated, count of users
  // added, the users added, the users removed}; a channel (a user) that is
  // back takes out its held removal, as a join does, and is not told.
  kSync,
  // ARGV 4: "1" for user counts. Returns {channel, user count} pairs.
  kChannels,
  // ARGV 4: channel. Returns {subscriptions, users}.
  kCounts,
  // ARGV 4: channel. Returns the user IDs.
  kUsers,
  // ARGV 4..: channel, "1" vacated / "0" member, user, token. Takes the held
  // removal out if its token is still that one, or if the key is gone (Redis
  // lost it); returns 1 then, else 0.
  kRelease,
  // ARGV 4..: channel, event text, lifetime in ms, bus message. Keeps the
  // text as the channel's cache, takes the miss mark away and publishes the
  // message. Returns 1.
  kCachePublish,
  // ARGV 4..: channel, "1" for a new subscriber, lifetime in ms. Returns
  // {cached text or "", ms left, first miss, sequence}; for a subscriber an
  // empty cache is marked, and an S message on the bus has the sequence.
  kCacheLookup,
  // Signed-in users. A user is online while a socket anywhere is signed in
  // as it; the first such socket and the end of the last one go on the bus
  // as "U" messages, once.
  // ARGV 4..: user, the number of this node's sockets signed in as it now,
  // then the watched IDs. Returns the watched IDs that are online.
  kSignIn,
  // ARGV 4, 5: user, the number of this node's sockets signed in as it now.
  kSignOut,
  // ARGV 4..: node, most users, "1" to take out a live node too. Takes out
  // the node's signed-in sockets; returns 1 when there are more to do.
  kRemoveNodeUsers,
  // ARGV 4..: per user app, user, count (ARGV 3 is empty). Makes the calling
  // node's signed-in sockets exactly those.
  kSyncUsers,
  // ARGV 4..: channel, the count message's head and tail. Tells the
  // channel's subscription count when it is not the one told last (the
  // check after a big channel's gate, or after the cluster changed it).
  // Returns {count told, count, ms to check again}.
  kCount,
};

inline constexpr Script kScripts[] = {Script::kJoin,     Script::kLeave,        Script::kRemoveNode,
                                      Script::kSync,     Script::kChannels,     Script::kCounts,
                                      Script::kUsers,    Script::kRelease,      Script::kCachePublish,
                                      Script::kCacheLookup, Script::kSignIn,    Script::kSignOut,
                                      Script::kRemoveNodeUsers, Script::kSyncUsers, Script::kCount};

// The whole text of a script, its shared functions included.
std::string_view ScriptText(Script script);

}  // namespace tarvic::cluster
