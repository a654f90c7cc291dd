/*
 * Builds the protocol's outgoing messages and reads the incoming ones. The New functions fill
 * message structs, and the Encode overloads turn them into one JSON object ending in a line feed.
 * Reading takes two steps: the first Decode splits a text into an Envelope and finds its event
 * name, then a second Decode, chosen by the target type, picks its fields from the envelope's
 * members without splitting the outer object again.
 */
#include "protocol/events.hpp"

#include "json/decode.hpp"
#include "json/encode.hpp"

namespace tarvic::protocol {
namespace {

// Writes the separator and the quoted name; the caller appends the value next. The first member of
// every object, nested ones included, must pass true or the output starts with a comma.
void Member(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  json::AppendString(out, name);
  out.push_back(':');
}

// Sets a text field from a member that must be a string; null leaves it.
bool SetText(std::string_view raw, std::string& field, std::string& error) {
  // Tells apart the two cases in which no text comes back: a null, which is accepted, and a value
  // of another type or a malformed one, which fails.
  bool isNull = false;
  auto text = json::ReadString(raw, isNull, error);
  if (!text && !isNull) return false;
  if (text) field = std::move(*text);
  return true;
}

// Walks the members of an object (or null, which changes nothing).
template <class OnMember>
bool ReadObject(std::string_view text, std::string& error, OnMember onMember) {
  std::vector<json::Member> members;
  auto top = json::ReadMembers(text, members, error);
  if (!top) return false;
  for (const auto& m : members) {
    // Stops at the first member refused; whatever earlier members set stays set, so a target is
    // only complete when the read returns true.
    if (!onMember(m)) return false;
  }
  return true;
}

}  // namespace

// The data is itself JSON text, which Encode later writes as a quoted string. Socket "1.2" with a
// timeout of 120 gives {"socket_id":"1.2","activity_timeout":120} here, and its quotes are escaped
// on the wire.
ConnectionEstablished NewConnectionEstablished(std::string_view socketID, unsigned activityTimeout) {
  std::string data = "{\"socket_id\":";
  json::AppendString(data, socketID);
  data += ",\"activity_timeout\":" + std::to_string(activityTimeout) + "}";
  return {"pusher:connection_established", std::move(data)};
}

Error NewError(std::int64_t code, std::string_view message) { return {"pusher:error", code, std::string(message)}; }

EventText NewPong() { return {"pusher:pong", "{}"}; }

EventText NewPing() { return {"pusher:ping", "{}"}; }

ChannelText NewSubscriptionSucceeded(std::string_view channel, std::string data) {
  return {"pusher_internal:subscription_succeeded", std::string(channel), std::move(data)};
}

ChannelText NewMemberAdded(std::string_view channel, std::string data) {
  return {"pusher_internal:member_added", std::string(channel), std::move(data)};
}

// The ID goes through AppendString because it may hold quotes or backslashes, which would break
// the inner object.
ChannelText NewMemberRemoved(std::string_view channel, std::string_view userID) {
  std::string data = "{\"user_id\":";
  json::AppendString(data, userID);
  data.push_back('}');
  return {"pusher_internal:member_removed", std::string(channel), std::move(data)};
}

ChannelText NewSubscriptionCount(std::string_view channel, std::size_t count) {
  return {"pusher_internal:subscription_count", std::string(channel),
          "{\"subscription_count\":" + std::to_string(count) + "}"};
}

Response NewResponse(std::string_view name, std::string_view channel, std::string_view data,
                     std::string_view userID) {
  return {std::string(name), std::string(channel), data, userID};
}

// {"event":...,["channel":...,]"data":"..."}: the messages whose data is a text.
static std::string EncodeTextData(std::string_view event, const std::string* channel, std::string_view data) {
  // A null channel leaves the member out altogether, whereas an empty channel name is still
  // written as "".
  std::string out = "{";
  Member(out, "event", true);
  json::AppendString(out, event);
  if (channel) {
    Member(out, "channel");
    json::AppendString(out, *channel);
  }
  Member(out, "data");
  json::AppendString(out, data);
  out += "}\n";
  return out;
}

std::string Encode(const ConnectionEstablished& m) { return EncodeTextData(m.Event, nullptr, m.Data); }

// Here data is a nested object and not a quoted text, so this cannot share EncodeTextData.
std::string Encode(const Error& m) {
  std::string out = "{";
  Member(out, "event", true);
  json::AppendString(out, m.Event);
  Member(out, "data");
  out.push_back('{');
  Member(out, "code", true);
  if (m.Code == 0) {
    out += "null";
  } else {
    out += std::to_string(m.Code);
  }
  Member(out, "message");
  json::AppendString(out, m.Message);
  out += "}}\n";
  return out;
}

std::string Encode(const EventText& m) { return EncodeTextData(m.Event, nullptr, m.Data); }

std::string Encode(const ChannelText& m) { return EncodeTextData(m.Event, &m.Channel, m.Data); }

// Splits the encoded message around the count, so that one channel's text can be reused for
// different counts: first part, digits, second part. With 12 between them the result equals
// Encode(NewSubscriptionCount(channel, 12)), as digits need no escaping.
std::pair<std::string, std::string> SubscriptionCountParts(std::string_view channel) {
  // A mark that the string encoder writes as it is, in the last member.
  ChannelText m = NewSubscriptionCount(channel, 0);
  // Must keep the same shape as the data NewSubscriptionCount builds, with the mark in place of
  // the number.
  m.Data = "{\"subscription_count\":#}";
  std::string text = Encode(m);
  // Searched from the end because the channel name, written earlier, may contain the same
  // character.
  const std::size_t at = text.rfind('#');
  return {text.substr(0, at), text.substr(at + 1)};
}

std::string Encode(const Response& m) {
  std::string out = "{";
  Member(out, "event", true);
  json::AppendString(out, m.Event);
  Member(out, "channel");
  json::AppendString(out, m.Channel);
  Member(out, "data");
  // Appended as it is, without quotes or escaping, so Data must already be a valid JSON value;
  // empty data would leave the member without one.
  out.append(m.Data);
  if (!m.UserID.empty()) {
    Member(out, "user_id");
    json::AppendString(out, m.UserID);
  }
  out += "}\n";
  return out;
}

bool Decode(std::string_view text, Envelope& out, std::string& error) {
  // Only the members are reset: Event keeps its former value if the text has no event member or a
  // null one.
  out.Members.clear();
  if (!json::ReadMembers(text, out.Members, error)) return false;
  for (const auto& m : out.Members) {
    if (json::NameMatches(m.name, "event") && !SetText(m.raw, out.Event, error)) return false;
  }
  return true;
}

// Members with other names are ignored at both levels. If a field is repeated, the later text
// replaces the earlier, and a second data object adds to what the first one set.
bool Decode(const Envelope& message, Subscribe& out, std::string& error) {
  out.Event = message.Event;
  for (const auto& m : message.Members) {
    if (!json::NameMatches(m.name, "data")) continue;
    bool read = ReadObject(m.raw, error, [&](const json::Member& d) {
      if (json::NameMatches(d.name, "channel")) return SetText(d.raw, out.Data.Channel, error);
      if (json::NameMatches(d.name, "auth")) return SetText(d.raw, out.Data.Auth, error);
      if (json::NameMatches(d.name, "channel_data")) return SetText(d.raw, out.Data.ChannelData, error);
      return true;
    });
    if (!read) return false;
  }
  return true;
}

bool Decode(const Envelope& message, Unsubscribe& out, std::string& error) {
  out.Event = message.Event;
  for (const auto& m : message.Members) {
    if (!json::NameMatches(m.name, "data")) continue;
    bool read = ReadObject(m.raw, error, [&](const json::Member& d) {
      // Fails only for a channel that is neither a string nor null; a missing one is no error and
      // leaves the field as it was.
      return !json::NameMatches(d.name, "channel") || SetText(d.raw, out.Data.Channel, error);
    });
    if (!read) return false;
  }
  return true;
}

bool Decode(const Envelope& message, Raw& out, std::string& error) {
  out.Event = message.Event;
  for (const auto& m : message.Members) {
    if (json::NameMatches(m.name, "channel")) {
      if (!SetText(m.raw, out.Channel, error)) return false;
    } else if (json::NameMatches(m.name, "data") && m.raw != "null") {
      // Keeps the JSON text of the value undecoded, so a string retains its quotes and an object
      // stays an object. A null is skipped, just like an absent member.
      out.Data = std::string(m.raw);
    }
  }
  return true;
}

}  // namespace tarvic::protocol
