/*
 * Joins the embedded Lua pieces into whole scripts and hands them out by their enum value. Shared
 * functions go in front of a script's own text, because Lua runs a chunk from top to bottom and
 * they must be defined before the body calls them.
 */
#include "cluster/scripts.hpp"

#include <string>

#include "embedded/cluster/lua/cache_lookup.lua.hpp"
#include "embedded/cluster/lua/cache_publish.lua.hpp"
#include "embedded/cluster/lua/channels.lua.hpp"
#include "embedded/cluster/lua/count.lua.hpp"
#include "embedded/cluster/lua/counts.lua.hpp"
#include "embedded/cluster/lua/join.lua.hpp"
#include "embedded/cluster/lua/leave.lua.hpp"
#include "embedded/cluster/lua/prelude.lua.hpp"
#include "embedded/cluster/lua/release.lua.hpp"
#include "embedded/cluster/lua/remove_node.lua.hpp"
#include "embedded/cluster/lua/remove_node_users.lua.hpp"
#include "embedded/cluster/lua/sign_in.lua.hpp"
#include "embedded/cluster/lua/sign_out.lua.hpp"
#include "embedded/cluster/lua/sync.lua.hpp"
#include "embedded/cluster/lua/sync_users.lua.hpp"
#include "embedded/cluster/lua/user_helpers.lua.hpp"
#include "embedded/cluster/lua/users.lua.hpp"

namespace tarvic::cluster {

namespace {

// The texts of cluster/lua/, embedded by the build without their comment
// lines: what Redis is sent.
std::string Whole(std::string_view body) { return std::string(embedded::kClusterLuaPreludeLua) + std::string(body); }

// Gives the order prelude, user helpers, body.
std::string Users(std::string_view body) { return Whole(std::string(embedded::kClusterLuaUserHelpersLua) + std::string(body)); }

}  // namespace

std::string_view ScriptText(Script script) {
  using namespace embedded;
  // Built once, on the first call, and kept in static storage, so the returned views stay valid
  // between calls.
  static const std::string texts[] = {
      Whole(kClusterLuaJoinLua),         Whole(kClusterLuaLeaveLua),        Whole(kClusterLuaRemoveNodeLua),
      Whole(kClusterLuaSyncLua),         Whole(kClusterLuaChannelsLua),     Whole(kClusterLuaCountsLua),
      Whole(kClusterLuaUsersLua),        Whole(kClusterLuaReleaseLua),      Whole(kClusterLuaCachePublishLua),
      Whole(kClusterLuaCacheLookupLua),  Users(kClusterLuaSignInLua),       Users(kClusterLuaSignOutLua),
      Users(kClusterLuaRemoveNodeUsersLua), Users(kClusterLuaSyncUsersLua), Whole(kClusterLuaCountLua)};
  // The enum value is the index, so the texts must stand in the order of Script: kSignIn is 10 and
  // takes the eleventh text. A script added in the middle of one list needs the same place in the
  // other.
  return texts[static_cast<int>(script)];
}

}  // namespace tarvic::cluster
