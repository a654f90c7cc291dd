// The reading rules for every inbound client message and API body: one JSON
// value and nothing after it but white space, members matched by name with an
// exact or ASCII case-insensitive match, invalid UTF-8 and lone surrogate
// escapes read as U+FFFD, numbers beyond a double refused.
//
// Record decoders walk ReadMembers' list in document order and set a field
// for every member whose name matches, so a repeated member's last value
// stands; each member value is then read with ReadString, ParseValue or
// ReadMembers again (for an inner object), or kept as raw text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/member.hpp"

#include <boost/json/value.hpp>

namespace tarvic::json {

// Containers nested deeper than this fail to decode.
inline constexpr int kMaxDepth = 1000;

enum class Top { object, null };

// Reads a text that must be one JSON object or null, with only JSON white
// space around it. The whole text is checked, nested values included. On
// success `members` holds the object's members in document order (repeats
// kept); for null it is empty. On failure: nullopt, `members` empty and
// `error` set.
std::optional<Top> ReadMembers(std::string_view text, std::vector<Member>& members,
                               std::string& error);

// The same for the first JSON value of a text: whatever follows it is not
// looked at (API bodies are read so).
std::optional<Top> ReadFirstMembers(std::string_view text, std::vector<Member>& members, std::string& error);

// Decodes one JSON value (a member's raw text or a whole text; white space
// around it allowed). Every number becomes a double, as wide as any number
// in our data gets; one that does not fit (1e400) fails, one that is too
// small for a double reads as zero. Repeated object members keep the last
// value.
std::optional<boost::json::value> ParseValue(std::string_view raw, std::string& error);

// True when `text` is one JSON value, with only JSON white space around it,
// in well-formed UTF-8 throughout: a text handed on as it is, never decoded
// (an event another node encoded), must be one a client can read. Only the
// grammar is checked; nothing is built.
bool IsJsonText(std::string_view text);

// Reads a member value that must be a JSON string (returned decoded) or null
// (returns an empty string and sets `isNull`). Any other type fails.
std::optional<std::string> ReadString(std::string_view raw, bool& isNull, std::string& error);

// The items of a JSON array that has been read already (a member's raw
// text), as their exact source texts: commas outside strings and nested
// values split them.
std::vector<std::string_view> ArrayItems(std::string_view array);

// A member name matches a field name exactly or ignoring ASCII letter case.
bool NameMatches(std::string_view member, std::string_view field);

}  // namespace tarvic::json
