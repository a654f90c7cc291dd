// WebSocket frames (RFC 6455) for the bench tools, without I/O: the load
// generator writes masked client frames and reads the server's unmasked
// ones; the reference broadcaster does the reverse. Only what a Pusher
// socket uses: single-frame text messages, ping, pong, close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench::ws {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string_view payload;  // unmasked, inside the caller's buffer
};

enum class ParseResult { kFrame, kIncomplete, kError };

// Reads one frame at the start of [data, data+len). On kFrame, `used` is the
// frame's full size and a masked payload has been unmasked in place.
inline ParseResult Parse(char* data, std::size_t len, std::size_t maxPayload, Frame& out, std::size_t& used) {
  if (len < 2) return ParseResult::kIncomplete;
  auto b0 = static_cast<std::uint8_t>(data[0]);
  auto b1 = static_cast<std::uint8_t>(data[1]);
  std::size_t pos = 2;
  std::uint64_t n = b1 & 0x7f;
  if (n == 126) {
    if (len < 4) return ParseResult::kIncomplete;
    n = (std::uint64_t(std::uint8_t(data[2])) << 8) | std::uint8_t(data[3]);
    pos = 4;
  } else if (n == 127) {
    if (len < 10) return ParseResult::kIncomplete;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | std::uint8_t(data[2 + i]);
    pos = 10;
  }
  if (n > maxPayload) return ParseResult::kError;
  bool masked = (b1 & 0x80) != 0;
  std::uint8_t mask[4] = {0, 0, 0, 0};
  if (masked) {
    if (len < pos + 4) return ParseResult::kIncomplete;
    std::memcpy(mask, data + pos, 4);
    pos += 4;
  }
  if (len - pos < n) return ParseResult::kIncomplete;
  char* payload = data + pos;
  if (masked) {
    for (std::uint64_t i = 0; i < n; ++i) payload[i] = char(std::uint8_t(payload[i]) ^ mask[i & 3]);
  }
  out.fin = (b0 & 0x80) != 0;
  out.opcode = b0 & 0x0f;
  out.payload = std::string_view(payload, std::size_t(n));
  used = pos + std::size_t(n);
  return ParseResult::kFrame;
}

// Appends one final frame; `mask` (4 bytes) makes it a client frame.
inline void Append(std::string& out, std::uint8_t opcode, std::string_view payload, const std::uint8_t* mask = nullptr) {
  out.push_back(char(0x80 | opcode));
  std::uint8_t m = mask ? 0x80 : 0;
  std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(char(m | n));
  } else if (n < 65536) {
    out.push_back(char(m | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xff));
  } else {
    out.push_back(char(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(char((std::uint64_t(n) >> (8 * i)) & 0xff));
  }
  if (!mask) {
    out.append(payload);
    return;
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < n; ++i) out[start + i] = char(std::uint8_t(out[start + i]) ^ mask[i & 3]);
}

// The text of a JSON string member `"name":"..."` in a flat message, with no
// unescaping (the bench's names and IDs need none). Empty when absent.
inline std::string_view StringMember(std::string_view text, std::string_view quotedNameColon) {
  auto p = text.find(quotedNameColon);
  if (p == std::string_view::npos) return {};
  p += quotedNameColon.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p >= text.size() || text[p] != '"') return {};
  auto q = p + 1;
  while (q < text.size() && text[q] != '"') {
    if (text[q] == '\\') ++q;
    ++q;
  }
  if (q > text.size()) return {};
  return text.substr(p + 1, q - p - 1);
}

}  // namespace bench::ws
