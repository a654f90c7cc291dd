/*
 * Turns request bodies into Publications and channel counts into JSON. Both readers split a body
 * into its members, decode the known ones through ReadEventMembers and hand the event to Check, so
 * the two endpoints share one set of limits. A single `channel` is returned apart from the list,
 * since the readers treat its absence differently. The first failure ends the reading with a
 * Refusal, and the output may then be partly filled: it counts only on nullopt.
 */
#include "api/publish.hpp"

#include "json/decode.hpp"
#include "utils/user_channel.hpp"
#include "utils/utils.hpp"

namespace tarvic::api {

namespace {

// A JSON null succeeds and leaves `field` as it was, so a null member reads like an absent one.
// Any other non-string fails.
bool ReadText(std::string_view raw, std::string& field, std::string& error) {
  bool isNull = false;
  auto text = json::ReadString(raw, isNull, error);
  if (text) field = std::move(*text);
  return text || isNull;
}

// A null list leaves `field` alone, but a null item becomes an empty string: ["a",null] gives "a"
// and "". One item of another type fails the whole list, and `field` is replaced only once every
// item has been read.
bool ReadTexts(std::string_view raw, std::vector<std::string>& field, std::string& error) {
  auto value = json::ParseValue(raw, error);
  if (!value) return false;
  if (value->is_null()) return true;
  if (!value->is_array()) return false;
  std::vector<std::string> texts;
  for (const auto& item : value->as_array()) {
    if (item.is_null()) {
      texts.emplace_back();
    } else if (item.is_string()) {
      texts.emplace_back(item.as_string());
    } else {
      return false;
    }
  }
  field = std::move(texts);
  return true;
}

// The members of one event. `channels` is read only where a list is
// allowed (POST /events); a batch item names a single `channel`.
bool ReadEventMembers(const std::vector<json::Member>& members, bool listAllowed, Publication& out,
                      std::string& channel) {
  std::string error, info;
  // Unknown members are skipped without an error, and so is `channels` in a batch item. If several
  // members match one name, the later value overwrites the earlier, except that a null changes
  // nothing.
  for (const auto& m : members) {
    bool ok = true;
    if (json::NameMatches(m.name, "name")) {
      ok = ReadText(m.raw, out.name, error);
    } else if (json::NameMatches(m.name, "data")) {
      // Kept undecoded, so "hi" is stored as four characters, quotes included, and that is the
      // length Check measures.
      if (m.raw != "null") out.data = std::string(m.raw);
    } else if (listAllowed && json::NameMatches(m.name, "channels")) {
      ok = ReadTexts(m.raw, out.channels, error);
    } else if (json::NameMatches(m.name, "channel")) {
      ok = ReadText(m.raw, channel, error);
    } else if (json::NameMatches(m.name, "socket_id")) {
      ok = ReadText(m.raw, out.socketID, error);
    } else if (json::NameMatches(m.name, "info")) {
      ok = ReadText(m.raw, info, error);
    }
    if (!ok) return false;
  }
  out.info = ReadInfo(info);
  return true;
}

// Characters, not bytes: a name is UTF-8, and each character has one byte
// that is not a continuation byte.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  // In "é", bytes C3 A9, only C3 is counted, which makes one character.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// A socket ID as this server hands them out: digits, a dot, digits.
bool IsSocketID(std::string_view id) {
  auto dot = id.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Only the first dot is exempt, so 1.2.3 fails at its second.
    if (i != dot && (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

// The limits every published event meets, whichever endpoint it came by.
std::optional<Refusal> Check(const Publication& event, std::size_t maxChannelNameBytes) {
  // Tested first, so oversized data answers 413 whatever else is wrong. The limits are inclusive:
  // 10000 bytes pass, 10001 do not.
  if (event.data && event.data->size() > kMaxDataBytes) return Refusal{413, "Request too large.", core::Reason::limit};
  if (event.channels.size() > kMaxChannelsPerEvent) {
    return Refusal{400, "Too many channels (max " + std::to_string(kMaxChannelsPerEvent) + ")", core::Reason::limit};
  }
  if (CharacterCount(event.name) > kMaxEventNameChars) {
    return Refusal{400, "Event name too long (max " + std::to_string(kMaxEventNameChars) + " characters)",
                   core::Reason::limit};
  }
  for (const auto& name : event.channels) {
    // Bytes here, unlike the event name: "é" counts as two.
    if (name.size() > maxChannelNameBytes) {
      return Refusal{400, "Channel name too long (max " + std::to_string(maxChannelNameBytes) + " bytes)",
                     core::Reason::invalidName};
    }
    // The one name with '#': a user's own channel (sendToUser).
    if (!utils::IsChannelNameValid(name) && !utils::IsValidUserChannel(name)) {
      return Refusal{400, "Invalid channel name", core::Reason::invalidName};
    }
  }
  if (!event.socketID.empty() && !IsSocketID(event.socketID)) return Refusal{400, "Invalid socket_id"};
  // The key of an encrypted channel is made from its name, so one ciphertext
  // cannot be read on two channels.
  if (event.channels.size() > 1) {
    // Entries count, not distinct names: an encrypted channel listed twice is refused too.
    for (const auto& name : event.channels) {
      if (utils::IsEncryptedChannel(name)) {
        return Refusal{400, "You cannot trigger to multiple channels when using encrypted channels",
                       core::Reason::notAllowed};
      }
    }
  }
  return std::nullopt;
}

// The index starts at zero, so the third item's refusal reads "batch[2]: Missing name".
Refusal ItemRefusal(std::size_t index, std::string reason, unsigned status = 400,
                    core::Reason why = core::Reason::invalidData) {
  return Refusal{status, "batch[" + std::to_string(index) + "]: " + reason, why};
}

}  // namespace

Attributes ReadInfo(std::string_view info) {
  Attributes out;
  // Stays true even if no name in the list is known.
  out.asked = !info.empty();
  while (!info.empty()) {
    auto comma = info.find(',');
    std::string_view name = info.substr(0, comma);
    // Names are compared exactly, with no trimming: in "user_count, subscription_count" the second
    // keeps its leading space and is ignored.
    out.userCount |= name == "user_count";
    out.subscriptionCount |= name == "subscription_count";
    info = comma == std::string_view::npos ? std::string_view() : info.substr(comma + 1);
  }
  return out;
}

// `out` is not cleared, so it must arrive fresh: a member absent from the body keeps its old
// value.
std::optional<Refusal> ReadEvent(std::string_view body, std::size_t maxChannelNameBytes, Publication& out) {
  std::vector<json::Member> members;
  std::string error, channel;
  if (!json::ReadFirstMembers(body, members, error) || !ReadEventMembers(members, true, out, channel)) {
    return Refusal{400, "Bad request"};
  }
  // A non-empty list wins and `channel` is then ignored. With neither, the event is accepted with
  // no channels.
  if (out.channels.empty() && !channel.empty()) out.channels.push_back(std::move(channel));
  return Check(out, maxChannelNameBytes);
}

std::optional<Refusal> ReadBatch(std::string_view body, std::size_t maxChannelNameBytes,
                                 std::vector<Publication>& out) {
  std::vector<json::Member> members;
  std::string error;
  if (!json::ReadFirstMembers(body, members, error)) return Refusal{400, "Bad request"};
  // Stays empty when no member matches, which the bracket test below refuses.
  std::string_view batch;
  for (const auto& m : members) {
    if (json::NameMatches(m.name, "batch")) batch = m.raw;
  }
  // The body has been read whole, so the member is well-formed JSON.
  if (!utils::TrimSpace(batch).starts_with('[')) return Refusal{400, "Bad request"};
  std::vector<std::string_view> items = json::ArrayItems(batch);
  if (items.size() > kMaxBatchEvents) {
    return Refusal{400, "Batch too large (max " + std::to_string(kMaxBatchEvents) + ")", core::Reason::limit};
  }
  out.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The reference holds for this pass only, as the next emplace_back may move the elements.
    Publication& event = out.emplace_back();
    std::string channel;
    if (json::ReadMembers(items[i], members, error) != json::Top::object ||
        !ReadEventMembers(members, false, event, channel)) {
      return ItemRefusal(i, "Bad request");
    }
    // For `channel` and `name`, null, an empty string and absence all count as missing. Data
    // written as "" is present, being two characters of raw text.
    if (channel.empty()) return ItemRefusal(i, "Missing channel");
    if (event.name.empty()) return ItemRefusal(i, "Missing name");
    if (!event.data) return ItemRefusal(i, "Missing data");
    event.channels.push_back(std::move(channel));
    // The item keeps the status and counted reason of the shared check, so oversized data still
    // answers 413 here.
    if (auto refused = Check(event, maxChannelNameBytes)) {
      return ItemRefusal(i, refused->reason, refused->status, refused->why);
    }
  }
  return std::nullopt;
}

// With 3 users and 5 subscriptions and both counts asked, a presence channel gets
// {"user_count":3,"subscription_count":5} and another channel only the second member. If nothing
// applies, an empty object is still written, so the caller's JSON stays well-formed.
void WriteAttributes(json::Writer& w, std::string_view channel, const Attributes& info,
                     const app::ChannelCounts& counts) {
  w.BeginObject();
  if (info.userCount && utils::IsPresenceChannel(channel)) w.Key("user_count").Unsigned(counts.users);
  if (info.subscriptionCount) w.Key("subscription_count").Unsigned(counts.subscriptions);
  w.EndObject();
}

}  // namespace tarvic::api
