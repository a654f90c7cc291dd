/*
 * Turns the body of a signin message into checked fields, and builds the two answers as finished
 * JSON text. Decoding takes two steps: Decode pulls two strings out of the envelope's members, and
 * DecodeUserData parses the second of them as JSON of its own. The functions share no state.
 * Either decoder can return false with `out` partly filled, so its fields count only after true.
 */
#include "protocol/signin.hpp"

#include "json/decode.hpp"
#include "json/encode.hpp"
#include "utils/user_channel.hpp"

#include <algorithm>

namespace tarvic::protocol {

namespace {

constexpr std::string_view kBadFormat = "Invalid format: pusher:signin data must hold the strings auth and user_data";

}  // namespace

bool Decode(const Envelope& message, Signin& out, std::string& error) {
  std::string_view data;
  for (const auto& m : message.Members) {
    if (json::NameMatches(m.name, "data")) data = m.raw;
  }
  // pusher-js sends an object; a JSON string holding one is read as well.
  std::string inner;
  std::string failure;
  bool isNull = false;
  if (auto text = json::ReadString(data, isNull, failure)) {
    inner = std::move(*text);
    // `data` now views `inner`, and so do the members read from it: `inner` must stay alive and
    // unchanged until the last of them is used.
    data = inner;
  }
  std::vector<json::Member> members;
  auto top = json::ReadMembers(data, members, failure);
  if (!top || *top != json::Top::object) {
    // The reader's own `failure` text is dropped; the client gets one fixed message for every bad
    // shape.
    error = kBadFormat;
    return false;
  }
  bool auth = false, userData = false;
  for (const auto& m : members) {
    std::string* field = nullptr;
    bool* seen = nullptr;
    if (json::NameMatches(m.name, "auth")) {
      field = &out.Auth;
      seen = &auth;
    } else if (json::NameMatches(m.name, "user_data")) {
      field = &out.UserData;
      seen = &userData;
    } else {
      continue;
    }
    // Each occurrence sets `seen` anew, so the last duplicate decides: "auth":"k:s" followed by
    // "auth":5 ends as missing and is refused.
    auto text = json::ReadString(m.raw, isNull, failure);
    *seen = text.has_value() && !isNull;
    if (text) *field = std::move(*text);
  }
  if (!auth || !userData) {
    error = kBadFormat;
    return false;
  }
  return true;
}

bool DecodeUserData(std::string_view text, UserData& out, std::string& error) {
  std::string failure;
  auto value = json::ParseValue(text, failure);
  if (!value || !value->is_object()) {
    error = "Invalid user_data: it must be a JSON object";
    return false;
  }
  const auto& object = value->as_object();
  const auto* id = object.if_contains("id");
  if (!id || !id->is_string() || !utils::IsValidUserID(id->as_string())) {
    error = "Invalid user_data: id must be a string of 1 to 128 characters from A-Z a-z 0-9 _ - = @ , . ;";
    return false;
  }
  out.id = std::string(id->as_string());
  if (const auto* info = object.if_contains("user_info"); info && !info->is_null()) {
    if (!info->is_object()) {
      error = "Invalid user_data: user_info must be an object";
      return false;
    }
    out.info = json::Serialize(*info);
  }
  if (const auto* watchlist = object.if_contains("watchlist"); watchlist && !watchlist->is_null()) {
    if (!watchlist->is_array()) {
      error = "Invalid user_data: watchlist must be an array of user IDs";
      return false;
    }
    // Types are checked over the whole list before anything is kept, so a number in place 150
    // refuses the signin even though the loop below would stop sooner.
    for (const auto& item : watchlist->as_array()) {
      if (!item.is_string()) {
        error = "Invalid user_data: watchlist must be an array of user IDs";
        return false;
      }
    }
    for (const auto& item : watchlist->as_array()) {
      std::string watched(item.as_string());
      // Invalid and repeated IDs are skipped before the size is tested: 100 distinct IDs followed
      // by a repeat do not count as cut, while a 101st distinct one does.
      if (!utils::IsValidUserID(watched)) continue;
      if (std::find(out.watchlist.begin(), out.watchlist.end(), watched) != out.watchlist.end()) continue;
      if (out.watchlist.size() == kMaxWatchlist) {
        out.watchlistCut = true;
        break;
      }
      out.watchlist.push_back(std::move(watched));
    }
  }
  return true;
}

std::string EncodeSigninSuccess(std::string_view userData) {
  std::string data = "{\"user_data\":";
  // The user data goes in as a JSON string, not as an object, so the client gets back the same
  // text it sent.
  json::AppendString(data, userData);
  data.push_back('}');
  return Encode(EventText{"pusher:signin_success", std::move(data)});
}

std::string EncodeWatchlistEvent(std::string_view name, const std::vector<std::string>& userIDs) {
  std::string data = "{\"events\":[{\"name\":";
  json::AppendString(data, name);
  data += ",\"user_ids\":[";
  // An empty list still gives a well-formed "user_ids":[].
  for (std::size_t i = 0; i < userIDs.size(); ++i) {
    if (i) data.push_back(',');
    json::AppendString(data, userIDs[i]);
  }
  data += "]}]}";
  return Encode(EventText{"pusher_internal:watchlist_events", std::move(data)});
}

}  // namespace tarvic::protocol
