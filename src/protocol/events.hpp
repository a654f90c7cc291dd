#pragma once

// Every message that crosses a client socket: the outbound records with
// their constructors and exact encoding, and the inbound records with the
// protocol's reading rules (members matched exactly or ignoring ASCII case,
// the last duplicate standing, type mismatches refused).

#include "json/member.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvic::protocol {

// Outbound records. Encode() gives the compact JSON text with its line feed.

struct ConnectionEstablished {
  std::string Event;
  std::string Data;  // JSON text of {"socket_id":...,"activity_timeout":N}
};

struct Error {
  std::string Event;
  std::int64_t Code;  // 0: no code, written as null
  std::string Message;
};

// An event without a channel whose "data" is a text: pong, ping, and the
// answers of a signin.
struct EventText {
  std::string Event;
  std::string Data;
};

// subscription succeeded, member added, member removed: "data" is a text.
struct ChannelText {
  std::string Event;
  std::string Channel;
  std::string Data;
};

// A published or client event; "data" is any JSON value, given as the text
// the encoder writes for it (json::Serialize's, or one json::IsCanonical
// accepts) and copied as it is. A client event on a presence channel names
// its sender's user in a "user_id" after "data", which pusher-js hands the
// handler as `metadata.user_id`; every other event has none.
struct Response {
  std::string Event;
  std::string Channel;
  std::string_view Data;    // not owned
  std::string_view UserID;  // not owned; empty: no "user_id"
};

// `activityTimeout`: the seconds of silence after which the client pings.
ConnectionEstablished NewConnectionEstablished(std::string_view socketID, unsigned activityTimeout = 120);
Error NewError(std::int64_t code, std::string_view message);
EventText NewPong();
// The server's liveness check, of the pong's shape: {"event":"pusher:ping","data":"{}"}.
EventText NewPing();
ChannelText NewSubscriptionSucceeded(std::string_view channel, std::string data);
ChannelText NewMemberAdded(std::string_view channel, std::string data);
ChannelText NewMemberRemoved(std::string_view channel, std::string_view userID);
// pusher_internal:subscription_count, data {"subscription_count":N}.
ChannelText NewSubscriptionCount(std::string_view channel, std::size_t count);
// The encoded subscription_count message cut around its count: head, the
// count's decimal digits and tail make Encode(NewSubscriptionCount(...)).
std::pair<std::string, std::string> SubscriptionCountParts(std::string_view channel);
Response NewResponse(std::string_view name, std::string_view channel, std::string_view data,
                     std::string_view userID = {});

std::string Encode(const ConnectionEstablished& m);
std::string Encode(const Error& m);
std::string Encode(const EventText& m);
std::string Encode(const ChannelText& m);
std::string Encode(const Response& m);

// Inbound records.

// A client message read once, as its dispatcher reads it: the event name,
// which picks the handler, and the message's members, from which that
// handler's record is read without parsing the text again. The members view
// the message text, which must outlive the envelope.
struct Envelope {
  std::string Event;
  std::vector<json::Member> Members;
};

struct SubscribeData {
  std::string Channel;
  std::string Auth;
  std::string ChannelData;
};

struct Subscribe {
  std::string Event;
  SubscribeData Data;
};

struct UnsubscribeData {
  std::string Channel;
};

struct Unsubscribe {
  std::string Event;
  UnsubscribeData Data;
};

struct Raw {
  std::string Event;
  std::string Channel;
  std::string Data = "null";  // the exact JSON text of "data"
};

// Each returns false with `error` set when the message does not decode. The
// records take the envelope's event name and read the rest of its members:
// an envelope that decoded can still hold a body that does not (a "data"
// that is not an object, a "channel" that is not a string).
bool Decode(std::string_view text, Envelope& out, std::string& error);
bool Decode(const Envelope& message, Subscribe& out, std::string& error);
bool Decode(const Envelope& message, Unsubscribe& out, std::string& error);
bool Decode(const Envelope& message, Raw& out, std::string& error);

}  // namespace tarvic::protocol
