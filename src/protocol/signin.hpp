#pragma once

// The messages of user authentication: the body of "pusher:signin" and the
// user data it carries, and what the server sends back ("pusher:signin_success",
// "pusher_internal:watchlist_events"). No I/O and no application here: the
// signature is checked by the socket's handler (endpoint/signin.cpp).

#include "protocol/events.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::protocol {

// The most watched IDs a signin keeps; past them the rest are dropped and
// the socket told so (kWatchlistLimitError).
inline constexpr std::size_t kMaxWatchlist = 100;
inline constexpr std::int64_t kWatchlistLimitCode = 4302;
inline constexpr std::string_view kWatchlistLimitMessage =
    "Watchlist limit exceeded. Only the first 100 user IDs are accepted.";

// "data" of a pusher:signin: an object, or a JSON string holding one.
struct Signin {
  std::string Auth;      // "key:signature"
  std::string UserData;  // the exact text the application signed
};

// What a signed user_data says.
struct UserData {
  std::string id;
  std::string info;                    // user_info, encoded anew; empty when absent or null
  std::vector<std::string> watchlist;  // the first kMaxWatchlist valid IDs, each once
  bool watchlistCut = false;           // the list held more than that
};

// Each returns false with `error` set to the text the socket is sent.
bool Decode(const Envelope& message, Signin& out, std::string& error);
// `id` must be a valid user ID (utils/user_channel.hpp), "user_info" an
// object and "watchlist" an array of strings when present. Watched IDs that
// are not valid user IDs could never sign in, and are left out.
bool DecodeUserData(std::string_view text, UserData& out, std::string& error);

// {"event":"pusher:signin_success","data":"{\"user_data\":\"...\"}"}
std::string EncodeSigninSuccess(std::string_view userData);
// {"event":"pusher_internal:watchlist_events","data":"{\"events\":[{\"name\":...,\"user_ids\":[...]}]}"}
std::string EncodeWatchlistEvent(std::string_view name, const std::vector<std::string>& userIDs);

}  // namespace tarvic::protocol
