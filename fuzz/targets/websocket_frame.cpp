// The reading side of a socket: the frame parser, fed the client's bytes in
// pieces of varying size, and the opening handshake check.
//
// Input: byte 0 picks the mode. Its low three bits 0-6 choose the message
// limit and frame mode; the next four bytes give the piece sizes (cycled;
// 0 is an empty feed) and the rest is the byte stream. Low bits 7: the rest
// is an upgrade request as text, "METHOD\nName: value\n...".

#include "targets/targets.hpp"

#include "protocol/websocket_frame.hpp"
#include "protocol/websocket_handshake.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvic::fuzz {
namespace {

using protocol::Event;
using protocol::EventKind;
using protocol::Opcode;
using protocol::Parser;

constexpr std::array<std::uint64_t, 7> kLimits = {65536, 0, 1, 125, 126, 127, 1000};

bool SameEvent(const Event& a, const Event& b) {
  return a.kind == b.kind && a.opcode == b.opcode && a.payload == b.payload && a.hasCode == b.hasCode &&
         a.code == b.code && a.reason == b.reason;
}

// The checks every event must pass, whatever the pieces were.
void CheckEvent(const Event& e, const Parser& parser, std::uint64_t limit) {
  switch (e.kind) {
    case EventKind::none:
      break;
    case EventKind::message:
      FUZZ_CHECK(e.opcode == Opcode::text || e.opcode == Opcode::binary);
      FUZZ_CHECK(e.payload.size() <= limit);
      FUZZ_CHECK(!parser.Finished());
      break;
    case EventKind::ping:
    case EventKind::pong:
      FUZZ_CHECK(e.payload.size() <= protocol::kMaxControlPayload);
      FUZZ_CHECK(!parser.Finished());
      break;
    case EventKind::close:
      FUZZ_CHECK(parser.Finished());
      if (e.hasCode) {
        FUZZ_CHECK(protocol::IsAcceptedCloseCode(e.code));
        FUZZ_CHECK(e.reason.size() <= protocol::kMaxControlPayload - 2);
        FUZZ_CHECK(protocol::IsValidUtf8(e.reason));
      } else {
        FUZZ_CHECK(e.reason.empty());
      }
      break;
    case EventKind::fault:
      FUZZ_CHECK(parser.Finished());
      FUZZ_CHECK(e.hasCode && e.code == protocol::kCloseProtocolError && !e.reason.empty());
      break;
    case EventKind::tooBig:
      FUZZ_CHECK(parser.Finished());
      FUZZ_CHECK(e.hasCode && e.code == protocol::kCloseMessageTooBig);
      break;
  }
}

// Feeds `stream` in pieces of the given sizes (cycled; all of it at once
// when there are none) and returns every event, checking each Feed.
std::vector<Event> Run(std::string_view stream, const std::vector<std::size_t>& pieces, std::uint64_t limit) {
  Parser parser(protocol::Limits{limit});
  std::vector<Event> events;
  std::size_t offset = 0;
  for (std::size_t k = 0; offset < stream.size() || k == 0; ++k) {
    const std::size_t piece = pieces.empty() ? stream.size() : std::min(pieces[k % pieces.size()], stream.size() - offset);
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data()) + offset;
    std::size_t left = piece;
    do {  // an empty piece is fed once too
      const bool finished = parser.Finished();
      Event event;
      const std::size_t used = parser.Feed(p, left, event);
      FUZZ_CHECK(used <= left);
      if (finished) {
        FUZZ_CHECK(used == 0 && event.kind == EventKind::none);
        return events;
      }
      // Without an event, every byte was taken.
      if (event.kind == EventKind::none) FUZZ_CHECK(used == left);
      CheckEvent(event, parser, limit);
      p += used;
      left -= used;
      if (event.kind != EventKind::none) events.push_back(std::move(event));
    } while (left != 0);
    offset += piece;
    if (pieces.empty()) break;
  }
  return events;
}

// A frame as a client sends it: the server's frame for the same payload,
// masked with `key`.
std::string Masked(const std::string& serverFrame, const std::uint8_t key[4]) {
  std::uint8_t header[protocol::kMaxFrameHeader];
  const std::size_t payloadSize = serverFrame.size() - [&] {
    const unsigned length = static_cast<std::uint8_t>(serverFrame[1]) & 0x7F;
    return length == 126 ? 4u : length == 127 ? 10u : 2u;
  }();
  const std::size_t headerSize = serverFrame.size() - payloadSize;
  std::memcpy(header, serverFrame.data(), headerSize);
  header[1] |= 0x80;
  std::string frame(reinterpret_cast<const char*>(header), headerSize);
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payloadSize; ++i) {
    frame.push_back(static_cast<char>(serverFrame[headerSize + i] ^ static_cast<char>(key[i & 3])));
  }
  return frame;
}

// Parses one whole client frame with a fresh parser: exactly one event and
// every byte used.
Event ParseOne(const std::string& frame) {
  Parser parser(protocol::Limits{1 << 20});
  Event event;
  const std::size_t used = parser.Feed(frame, event);
  FUZZ_CHECK(used == frame.size());
  FUZZ_CHECK(event.kind != EventKind::none);
  return event;
}

// The frames the server writes carry what they were built from: masked as a
// client would, they parse back to it.
void CheckWriters(const std::vector<Event>& events, const std::uint8_t key[4]) {
  for (const Event& e : events) {
    if (e.kind == EventKind::message) {
      const Event back = ParseOne(Masked(protocol::Frame(e.opcode, e.payload), key));
      FUZZ_CHECK(back.kind == EventKind::message && back.opcode == e.opcode && back.payload == e.payload);
      if (e.opcode == Opcode::text && protocol::IsValidUtf8(e.payload)) {
        // A long reason is cut at a character boundary.
        const Event close = ParseOne(Masked(protocol::CloseFrame(1000, e.payload), key));
        FUZZ_CHECK(close.kind == EventKind::close && close.code == 1000);
        FUZZ_CHECK(close.reason.size() <= protocol::kMaxControlPayload - 2);
        if (e.payload.size() <= protocol::kMaxControlPayload - 2) {
          FUZZ_CHECK(close.reason == e.payload);
        } else {
          FUZZ_CHECK(std::string_view(e.payload).substr(0, close.reason.size()) == close.reason);
          FUZZ_CHECK(close.reason.size() + 3 >= protocol::kMaxControlPayload - 2);
        }
      }
    } else if (e.kind == EventKind::ping) {
      const Event back = ParseOne(Masked(protocol::PongFrame(e.payload), key));
      FUZZ_CHECK(back.kind == EventKind::pong && back.payload == e.payload);
    } else if (e.kind == EventKind::close && e.hasCode) {
      const Event back = ParseOne(Masked(protocol::CloseFrame(e.code, e.reason), key));
      FUZZ_CHECK(back.kind == EventKind::close && back.code == e.code && back.reason == e.reason);
    } else if (e.kind == EventKind::close) {
      const Event back = ParseOne(Masked(protocol::EmptyCloseFrame(), key));
      FUZZ_CHECK(back.kind == EventKind::close && !back.hasCode);
    }
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void FuzzHandshake(std::string_view text) {
  const std::size_t firstLine = text.find('\n');
  const std::string_view method = text.substr(0, firstLine);
  std::vector<std::pair<std::string, std::string>> headers;
  text = firstLine == std::string_view::npos ? std::string_view{} : text.substr(firstLine + 1);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }

  const protocol::HandshakeCheck check = protocol::CheckHandshake(method, headers);
  if (check.ok) {
    FUZZ_CHECK(method == "GET" && check.status == 0 && check.failure.empty());
    FUZZ_CHECK(check.accept.size() == 28);  // base64 of a SHA-1 digest
    // Header names and list tokens are matched without ASCII case.
    FUZZ_CHECK(protocol::HeaderListsToken(headers, "CONNECTION", "Upgrade"));
    FUZZ_CHECK(protocol::HeaderListsToken(headers, "upgrade", "WebSocket"));
    const auto keyLine = std::find_if(headers.begin(), headers.end(), [](const auto& field) {
      return field.first.size() == 17 && ::strncasecmp(field.first.data(), "SEC-WEBSOCKET-KEY", 17) == 0;
    });
    FUZZ_CHECK(keyLine != headers.end());
    const std::string_view key = Trim(keyLine->second);
    FUZZ_CHECK(key.size() == 24 && key.ends_with("=="));  // 16 bytes in base64
    const std::string answer = protocol::SwitchingProtocolsAnswer(check.accept);
    FUZZ_CHECK(answer.find(check.accept) != std::string::npos && answer.ends_with("\r\n\r\n"));
  } else {
    FUZZ_CHECK(check.status == 400 || check.status == 405);
    FUZZ_CHECK(!check.failure.empty() && check.accept.empty());
    FUZZ_CHECK(!protocol::RefusalReasonPhrase(check.status).empty());
    FUZZ_CHECK((check.status == 405) == (method != "GET" && protocol::HeaderListsToken(headers, "Connection", "upgrade") &&
                                         protocol::HeaderListsToken(headers, "Upgrade", "websocket")));
  }
}

}  // namespace

int FuzzWebsocketFrame(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0] & 7;
  if (mode == 7) {
    FuzzHandshake(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  if (size < 5) return 0;
  const std::uint64_t limit = kLimits[mode];
  std::vector<std::size_t> pieces(data + 1, data + 5);
  if (std::all_of(pieces.begin(), pieces.end(), [](std::size_t n) { return n == 0; })) pieces = {1};
  const std::string_view stream(reinterpret_cast<const char*>(data) + 5, size - 5);

  const std::vector<Event> inPieces = Run(stream, pieces, limit);
  const std::vector<Event> atOnce = Run(stream, {}, limit);
  // How the bytes were cut never changes what they say.
  FUZZ_CHECK(inPieces.size() == atOnce.size());
  for (std::size_t i = 0; i < inPieces.size(); ++i) FUZZ_CHECK(SameEvent(inPieces[i], atOnce[i]));

  CheckWriters(atOnce, data + 1);
  return 0;
}

}  // namespace tarvic::fuzz
