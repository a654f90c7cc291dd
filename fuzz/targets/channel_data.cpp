// The messages a client sends on its socket: the envelope every message is
// first read as, the subscribe, unsubscribe and client-event records, and
// the channel data of a presence subscription.
//
// Input: the message text.

#include "targets/targets.hpp"

#include "channel/channel.hpp"
#include "events/events.hpp"
#include "json/decode.hpp"
#include "json/utf8.hpp"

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

}  // namespace

int FuzzChannelData(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<json::Member> members;
  std::string membersError;
  const bool isObject = json::ReadMembers(text, members, membersError).has_value();

  channel::ChannelData member;
  std::string error;
  if (channel::DecodeChannelData(text, member, error)) {
    FUZZ_CHECK(isObject);
    FUZZ_CHECK(json::IsWellFormedUtf8(member.userID));
    CheckRawValue(member.userInfo);
  } else {
    FUZZ_CHECK(!error.empty());
  }

  events::Envelope envelope;
  error.clear();
  const bool envelopeOk = events::Decode(text, envelope, error);
  if (envelopeOk) {
    FUZZ_CHECK(isObject);
    FUZZ_CHECK(json::IsWellFormedUtf8(envelope.Event));
  } else {
    FUZZ_CHECK(!error.empty());
  }

  // Every record reads "event" as the envelope does, so none decodes where
  // the envelope does not, and all agree on the name.
  events::Subscribe subscribe;
  error.clear();
  if (events::Decode(text, subscribe, error)) {
    FUZZ_CHECK(envelopeOk && subscribe.Event == envelope.Event);
    for (const std::string* field : {&subscribe.Data.Channel, &subscribe.Data.Auth, &subscribe.Data.ChannelData})
      FUZZ_CHECK(json::IsWellFormedUtf8(*field));
    // An unsubscribe reads a subset of the same members.
    events::Unsubscribe unsubscribe;
    std::string unsubscribeError;
    FUZZ_CHECK(events::Decode(text, unsubscribe, unsubscribeError));
    FUZZ_CHECK(unsubscribe.Event == subscribe.Event && unsubscribe.Data.Channel == subscribe.Data.Channel);
    // What a presence subscription then reads as its member.
    channel::ChannelData presence;
    std::string presenceError;
    if (channel::DecodeChannelData(subscribe.Data.ChannelData, presence, presenceError)) {
      CheckRawValue(presence.userInfo);
    }
  } else {
    FUZZ_CHECK(!error.empty());
  }

  events::Unsubscribe unsubscribe;
  error.clear();
  if (events::Decode(text, unsubscribe, error)) {
    FUZZ_CHECK(envelopeOk && unsubscribe.Event == envelope.Event);
    FUZZ_CHECK(json::IsWellFormedUtf8(unsubscribe.Data.Channel));
  }

  events::Raw raw;
  error.clear();
  if (events::Decode(text, raw, error)) {
    FUZZ_CHECK(envelopeOk && raw.Event == envelope.Event);
    FUZZ_CHECK(json::IsWellFormedUtf8(raw.Channel));
    CheckRawValue(raw.Data);
    FUZZ_CHECK(raw.Data == "null" || text.find(raw.Data) != std::string_view::npos);
  }
  return 0;
}

}  // namespace tarvic::fuzz
