/*
 * Sorts plain YAML text into null, boolean, integer, float or string by trying the forms in a
 * fixed order, the first match winning. ResolvePlain compares whole words first, then lets the
 * first character decide whether a number is possible. The integer and float grammars are checked
 * by hand, and strtod sees text only after HasFloatForm has passed it, to test its range. Numbers
 * are reported by kind alone; a boolean is the one value that can be obtained here.
 */
#include "config/yaml_scalar.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarvic::config {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// strconv.ParseInt(s, 0, 64) succeeds, or else strconv.ParseUint(s, 0, 64).
bool GoParsesAsInt(std::string_view s) {
  if (s.empty()) return false;
  bool sign = false, negative = false;
  if (s[0] == '+' || s[0] == '-') {
    sign = true;
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    // The length test leaves a bare "0x", "0o" or "0b" to the octal branch, where the letter
    // counts as a digit of 10 or more and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);  // "0" alone leaves nothing: the value 0
    }
  }
  constexpr std::uint64_t kMax = UINT64_MAX;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    // Tests before multiplying, so n never wraps. In base 10 with n = 1844674407370955161, a digit
    // 5 passes and gives exactly UINT64_MAX; a digit 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (n > (kMax - d) / base) return false;  // beyond 64 bits
    n = n * base + d;
  }
  if (!sign) return true;  // ParseUint takes what ParseInt refuses for range
  // Any explicit sign, even "+", limits the text to the signed range: 9223372036854775808 is an
  // integer, while "+9223372036854775808" is refused here and ends up a float.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  return n <= limit;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool HasFloatForm(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  // Unread characters refuse the text: "1.2.3" stops at its second dot.
  return i == s.size();
}

// strconv.ParseFloat fails on these forms only when the value overflows.
bool FloatOverflows(const std::string& s) {
  // strtod sets errno on failure but does not clear it on success, so an old ERANGE would be taken
  // for this call's.
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // ERANGE may also report underflow, so the infinity test is needed: "1e400" overflows, while
  // "1e-400" stays a float.
  return errno == ERANGE && std::isinf(v);
}

}  // namespace

// Matches exact spellings, so a mixed form such as "yEs" gives nullopt and resolves to a string.
std::optional<bool> PlainBool(std::string_view t) {
  static constexpr std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto w : kTrue)
    if (t == w) return true;
  for (auto w : kFalse)
    if (t == w) return false;
  return std::nullopt;
}

ScalarKind ResolvePlain(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return ScalarKind::Null;
  if (PlainBool(t)) return ScalarKind::Bool;
  // These need a list because HasFloatForm accepts digits only; without it "-.inf" would come out
  // as a string.
  static constexpr std::array<std::string_view, 12> kSpecialFloats = {
      ".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF",
      "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  for (auto w : kSpecialFloats)
    if (t == w) return ScalarKind::Float;

  const char c = t[0];
  if (c == '.') {
    // Not underscore-stripped: go-yaml hands the text to ParseFloat as is.
    std::string s(t);
    if (HasFloatForm(s) && !FloatOverflows(s)) return ScalarKind::Float;
    return ScalarKind::Str;
  }
  if (IsDigit(c) || c == '+' || c == '-') {
    std::string plain;
    plain.reserve(t.size());
    // "1_000" is tested as "1000". Text that starts with "_" does not get this far and is a
    // string.
    for (char ch : t)
      if (ch != '_') plain.push_back(ch);
    // Integer goes first because HasFloatForm also accepts plain digits. "010" is an octal
    // integer, while "08" fails as octal and falls through to float.
    if (GoParsesAsInt(plain)) return ScalarKind::Int;
    if (HasFloatForm(plain) && !FloatOverflows(plain)) return ScalarKind::Float;
    return ScalarKind::Str;
  }
  return ScalarKind::Str;
}

std::string_view ShortTag(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::Null: return "!!null";
    case ScalarKind::Bool: return "!!bool";
    case ScalarKind::Int: return "!!int";
    case ScalarKind::Float: return "!!float";
    case ScalarKind::Str: return "!!str";
  }
  return "!!str";
}

}  // namespace tarvic::config
