// The wire encoder: every JSON text the server writes goes through these, so
// that the bytes match what Pusher clients and our own signatures expect.
// Each function appends to `out`, so a whole message is built in one buffer;
// none of them adds the trailing line feed of a socket message.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace tarvic::json {

// A JSON string literal, quotes included. Escaped: `"` and `\` with a
// backslash; line feed, carriage return and tab as \n \r \t; other bytes below
// 0x20 as \u00xx (lowercase hex); "<" ">" "&" as \u003c \u003e \u0026 (safe
// to embed in HTML); U+2028 and U+2029 as \u2028 \u2029 (they end lines in
// JavaScript). Every byte that is not part of a well-formed UTF-8 sequence is
// written as \ufffd. "/" and everything else is written as it is.
void AppendString(std::string& out, std::string_view text);

// The shortest text that reads back to `v`: plain decimal for magnitudes in
// [1e-6, 1e21) and for zero, exponent form otherwise (1e+21, 1e-7,
// 1.5e+300). 1.0 is "1", -0.0 is "-0". JSON has no infinity or NaN; those
// are written as null so that the output stays valid JSON.
void AppendNumber(std::string& out, double v);

// Compact JSON of a decoded value: object members sorted by name in byte
// order at every level, every number (int64, uint64 or double) written
// through a double with AppendNumber, strings with AppendString.
void AppendValue(std::string& out, const boost::json::value& v);

// AppendValue into a fresh string; for logs and tests.
std::string Serialize(const boost::json::value& v);

// True when `raw` is a JSON text that the decoder reads and AppendValue
// writes back byte for byte: Serialize(*ParseValue(raw)) == raw. Looked at
// without decoding: a string literal holding only bytes and escapes that
// AppendString writes as they are, null, true, false, or an integer of at
// most 15 digits (exact in a double) without a leading zero. Any other
// text, objects and arrays among them, is false, even when canonical.
bool IsCanonical(std::string_view raw);

}  // namespace tarvic::json
