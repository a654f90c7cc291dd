#include "utils/user_channel.hpp"

#include "utils/utils.hpp"

namespace tarvic::utils {

bool IsValidUserID(std::string_view id) { return id.size() <= kMaxUserIDBytes && IsChannelNameValid(id); }

bool IsUserChannel(std::string_view name) { return name.starts_with(kUserChannelPrefix); }

bool IsValidUserChannel(std::string_view name) {
  return IsUserChannel(name) && IsValidUserID(name.substr(kUserChannelPrefix.size()));
}

std::string UserChannel(std::string_view userID) {
  std::string out(kUserChannelPrefix);
  out.append(userID);
  return out;
}

}  // namespace tarvic::utils
