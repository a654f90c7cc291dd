// YAML 1.1 resolution of plain scalars, as go-yaml v2 resolves them: it
// decides which short tag a strict-decoding message shows and which words are
// booleans. Used by the decoder in config.cpp only.
#pragma once

#include <optional>
#include <string_view>

namespace tarvic::config {

enum class ScalarKind { Null, Bool, Int, Float, Str };

// The kind of a plain (unquoted, untagged) scalar:
//   Null   "", ~, null, Null, NULL
//   Bool   y Y yes Yes YES true True TRUE on On ON / n N no No NO false False
//          FALSE off Off OFF
//   Int    optional sign, then decimal, 0x.., 0o.., 0b.. or leading-0 octal
//          digits, "_" ignored anywhere, within 64 bits (signed, or unsigned
//          without a sign)
//   Float  .inf/.Inf/.INF with optional sign, .nan/.NaN/.NAN, and
//          [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? ("_" ignored
//          when the text starts with a digit or sign) that does not overflow
//   Str    everything else (an int too large for 64 bits that has the float
//          form is a Float, as in go-yaml)
ScalarKind ResolvePlain(std::string_view text);

// The value of a plain boolean word; nullopt if `text` is not one of the 22.
std::optional<bool> PlainBool(std::string_view text);

// "!!null", "!!bool", "!!int", "!!float", "!!str".
std::string_view ShortTag(ScalarKind kind);

}  // namespace tarvic::config
