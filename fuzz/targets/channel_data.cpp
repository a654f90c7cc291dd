// The messages a client sends on its socket: the envelope every message is
// read as once, the subscribe, unsubscribe, client-event and signin records
// read from its members, the channel data of a presence subscription, and
// the user data of a signin.
//
// Input: the message text.

#include "targets/targets.hpp"

#include "core/channel.hpp"
#include "json/decode.hpp"
#include "json/utf8.hpp"
#include "protocol/events.hpp"
#include "protocol/signin.hpp"
#include "utils/user_channel.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvic::fuzz {
namespace {

// Raw JSON text kept from a message reads as a value, unless it holds a
// number past a double (the grammar alone was checked).
void CheckRawValue(std::string_view raw) {
  std::string error;
  if (!json::ParseValue(raw, error)) FUZZ_CHECK(error.starts_with("number out of range"));
}

// User data that reads has a valid ID and at most the watchlist's bound of
// valid IDs.
void CheckUserData(std::string_view text) {
  protocol::UserData user;
  std::string error;
  if (!protocol::DecodeUserData(text, user, error)) {
    FUZZ_CHECK(error.starts_with("Invalid user_data"));
    return;
  }
  FUZZ_CHECK(utils::IsValidUserID(user.id));
  FUZZ_CHECK(user.watchlist.size() <= protocol::kMaxWatchlist);
  FUZZ_CHECK(!user.watchlistCut || user.watchlist.size() == protocol::kMaxWatchlist);
  for (const auto& id : user.watchlist) FUZZ_CHECK(utils::IsValidUserID(id));
  if (!user.info.empty()) CheckRawValue(user.info);
}

}  // namespace

int FuzzChannelData(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<json::Member> members;
  std::string membersError;
  const bool isObject = json::ReadMembers(text, members, membersError).has_value();

  core::ChannelData member;
  std::string error;
  if (core::DecodeChannelData(text, member, error)) {
    FUZZ_CHECK(isObject);
    FUZZ_CHECK(json::IsWellFormedUtf8(member.userID));
    CheckRawValue(member.userInfo);
  } else {
    FUZZ_CHECK(!error.empty());
  }

  protocol::Envelope envelope;
  error.clear();
  if (!protocol::Decode(text, envelope, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(isObject);
  FUZZ_CHECK(json::IsWellFormedUtf8(envelope.Event));

  // The records read from the envelope's members.
  protocol::Subscribe subscribe;
  error.clear();
  if (protocol::Decode(envelope, subscribe, error)) {
    for (const std::string* field : {&subscribe.Data.Channel, &subscribe.Data.Auth, &subscribe.Data.ChannelData})
      FUZZ_CHECK(json::IsWellFormedUtf8(*field));
    // An unsubscribe reads a subset of the same members.
    protocol::Unsubscribe unsubscribe;
    std::string unsubscribeError;
    FUZZ_CHECK(protocol::Decode(envelope, unsubscribe, unsubscribeError));
    FUZZ_CHECK(unsubscribe.Data.Channel == subscribe.Data.Channel);
    // What a presence subscription then reads as its member.
    core::ChannelData presence;
    std::string presenceError;
    if (core::DecodeChannelData(subscribe.Data.ChannelData, presence, presenceError)) {
      CheckRawValue(presence.userInfo);
    }
  } else {
    FUZZ_CHECK(!error.empty());
  }

  protocol::Unsubscribe unsubscribe;
  error.clear();
  if (protocol::Decode(envelope, unsubscribe, error)) {
    FUZZ_CHECK(json::IsWellFormedUtf8(unsubscribe.Data.Channel));
  }

  protocol::Raw raw;
  error.clear();
  if (protocol::Decode(envelope, raw, error)) {
    FUZZ_CHECK(raw.Event == envelope.Event);
    FUZZ_CHECK(json::IsWellFormedUtf8(raw.Channel));
    CheckRawValue(raw.Data);
    FUZZ_CHECK(raw.Data == "null" || text.find(raw.Data) != std::string_view::npos);
  }

  protocol::Signin signin;
  error.clear();
  if (protocol::Decode(envelope, signin, error)) {
    FUZZ_CHECK(json::IsWellFormedUtf8(signin.Auth));
    CheckUserData(signin.UserData);
  } else {
    FUZZ_CHECK(error.starts_with("Invalid format"));
  }
  CheckUserData(text);
  return 0;
}

}  // namespace tarvic::fuzz
