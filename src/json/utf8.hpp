// UTF-8 sequence checks shared by the encoder and the decoder, so that both
// sides agree byte for byte on what is "invalid" and gets U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvic::json {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `p`,
// or 0 if the byte at `p` does not start one within `avail` bytes. Overlong
// forms, surrogates (U+D800..U+DFFF) and code points past U+10FFFF are not
// well formed. A 0 always means "replace this one byte and go on with the
// next", which gives one U+FFFD per byte of a broken sequence.
inline std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// True when every byte of `s` is part of a well-formed sequence.
inline bool IsWellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = Utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tarvic::json
