/*
 * Turns a raw query string into an ordered list of owned, decoded pairs, which the lookups scan
 * from the front, so the earliest of duplicate names wins.
 */
#include "http/query.hpp"

#include "utils/utils.hpp"

#include <algorithm>

namespace tarvic::http {

std::optional<std::string> QueryUnescape(std::string_view text) {
  // Most components have nothing to decode (signatures, keys, numbers).
  if (text.find_first_of("+%") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" has i + 2 == size and fails, "%41" passes and yields 4 * 16 +
      // 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = utils::HexValue(text[i + 1]), lo = utils::HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view rawQuery) {
  QueryPairs pairs;
  pairs.reserve(static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1);
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Without the npos check, npos + 1 would wrap to 0 and the loop would never end.
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    // Splitting at the first "=" before decoding keeps "a=b=c" as "a" and "b=c", and lets an
    // escaped "%3D" stay inside a key.
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// The pointer refers into `pairs` and is valid only while that vector is alive and unmodified.
const std::string* FindValue(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<std::string> FirstValue(const QueryPairs& pairs, std::string_view name) {
  const std::string* value = FindValue(pairs, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace tarvic::http
