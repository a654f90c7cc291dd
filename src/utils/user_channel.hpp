#pragma once

// Signed-in users: what a user ID may be, and the channel that carries a
// user's own events, "#server-to-user-<id>". Every socket signed in as a
// user is subscribed to that channel by the server itself; clients cannot
// name it in a subscribe of their own, and the channel counts for nothing
// that the application sees (no webhooks, no listings, no counts).

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvic::utils {

inline constexpr std::string_view kUserChannelPrefix = "#server-to-user-";
// The longest user ID, as presence channels bound it.
inline constexpr std::size_t kMaxUserIDBytes = 128;

// 1 to 128 bytes of the channel-name characters (A-Z a-z 0-9 _ - = @ , . ;).
bool IsValidUserID(std::string_view id);

// A name of the "#server-to-user-" kind (whatever follows the prefix).
bool IsUserChannel(std::string_view name);
// "#server-to-user-" and a valid user ID: the only '#' name a publish takes.
bool IsValidUserChannel(std::string_view name);

std::string UserChannel(std::string_view userID);

}  // namespace tarvic::utils
