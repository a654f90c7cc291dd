#pragma once

// Every message that crosses a client socket: the outbound records with
// their constructors and exact encoding, and the inbound records with the
// protocol's reading rules (members matched exactly or ignoring ASCII case,
// the last duplicate standing, type mismatches refused).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::events {

// Outbound records. Encode() gives the compact JSON text with its line feed.

struct ConnectionEstablished {
  std::string Event;
  std::string Data;  // JSON text of {"socket_id":...,"activity_timeout":120}
};

struct Error {
  std::string Event;
  std::int64_t Code;  // 0: no code, written as null
  std::string Message;
};

struct Pong {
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
// accepts) and copied as it is.
struct Response {
  std::string Event;
  std::string Channel;
  std::string_view Data;  // not owned
};

ConnectionEstablished NewConnectionEstablished(std::string_view socketID);
Error NewError(std::int64_t code, std::string_view message);
Pong NewPong();
ChannelText NewSubscriptionSucceeded(std::string_view channel, std::string data);
ChannelText NewMemberAdded(std::string_view channel, std::string data);
ChannelText NewMemberRemoved(std::string_view channel, std::string_view userID);
Response NewResponse(std::string_view name, std::string_view channel, std::string_view data);

std::string Encode(const ConnectionEstablished& m);
std::string Encode(const Error& m);
std::string Encode(const Pong& m);
std::string Encode(const ChannelText& m);
std::string Encode(const Response& m);

// Inbound records.

struct Envelope {
  std::string Event;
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

// Each returns false with `error` set when the text does not decode.
bool Decode(std::string_view text, Envelope& out, std::string& error);
bool Decode(std::string_view text, Subscribe& out, std::string& error);
bool Decode(std::string_view text, Unsubscribe& out, std::string& error);
bool Decode(std::string_view text, Raw& out, std::string& error);

}  // namespace tarvic::events
