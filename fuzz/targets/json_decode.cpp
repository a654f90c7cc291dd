// The JSON reader of every client message and API body, against Boost.JSON's
// parser and strtod, and the wire encoder, against the reader.
//
// Where Boost.JSON accepts a text (and the text holds nothing the two read
// differently by design: invalid UTF-8, lone surrogate escapes, numbers past
// a double), ParseValue gives Boost.JSON's value and ReadMembers' raw spans
// give the values of the members; where the reader accepts such a text,
// Boost.JSON does too. Boost.JSON 1.81 rounds some decimals a unit off, so
// numbers are compared with strtod, bit for bit, where the text has no
// object. Whatever ParseValue gives, the encoder writes as a text that reads
// back to exactly that value. A text that IsCanonical takes is the
// encoder's text of its own value, and the encoder's text of every string,
// boolean and null is taken.
//
// Input: the JSON text. Its bytes also serve as a string for the string
// encoder and, the first eight, as a double for the number encoder.

#include "targets/targets.hpp"

#include "json/decode.hpp"
#include "json/encode.hpp"
#include "json/utf8.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::fuzz {
namespace {

namespace bj = boost::json;

// Each byte outside well-formed UTF-8 as U+FFFD, as the reader decodes it.
std::string Replaced(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = json::Utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Facts read straight from a text that is valid JSON. Lone surrogate
// escapes and numbers that overflow a double are read differently by design
// by the two readers; they are found in the text, as a repeated member can
// hide either from the value. strtod, which rounds correctly, reads the
// numbers.
struct TextFacts {
  bool loneSurrogate = false;
  bool outOfRange = false;
  bool hasObject = false;  // an object anywhere
  std::vector<double> numbers;  // every number literal, as strtod reads it, in order
};

TextFacts Scan(std::string_view s) {
  auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  TextFacts found;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!inString) {
      if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) {
        std::size_t end = i;
        while (end < s.size() && std::string_view("0123456789+-.eE").find(s[end]) != std::string_view::npos) ++end;
        const std::string number(s.substr(i, end - i));
        errno = 0;
        const double d = std::strtod(number.c_str(), nullptr);
        if (errno == ERANGE && std::isinf(d)) found.outOfRange = true;
        found.numbers.push_back(d);
        i = end - 1;
      }
      if (s[i] == '{') found.hasObject = true;
      inString = s[i] == '"';
      continue;
    }
    if (s[i] == '"') {
      inString = false;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        ++i;
        continue;
      }
      const long cp = hex4(i + 2);
      i += 5;
      if (cp < 0xD800 || cp >= 0xE000) continue;
      const bool paired = cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' &&
                          hex4(i + 3) >= 0xDC00 && hex4(i + 3) < 0xE000;
      if (!paired) {
        found.loneSurrogate = true;
        continue;
      }
      i += 6;
    }
  }
  return found;
}

// The numbers of a value without objects, in document order.
void Numbers(const bj::value& v, std::vector<double>& out) {
  if (v.is_double()) out.push_back(v.get_double());
  if (v.is_array())
    for (const auto& e : v.get_array()) Numbers(e, out);
}

std::optional<double> Number(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: return static_cast<double>(v.get_int64());
    case bj::kind::uint64: return static_cast<double>(v.get_uint64());
    case bj::kind::double_: return v.get_double();
    default: return std::nullopt;
  }
}

// A number that Boost.JSON reads as too large for a double: infinite, or
// within its rounding error of the largest double.
bool HasOutOfRange(const bj::value& v) {
  if (v.is_double()) return !(std::fabs(v.get_double()) < 1.797693134862315e308);
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (HasOutOfRange(e)) return true;
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object())
      if (HasOutOfRange(kv.value())) return true;
  }
  return false;
}

// Boost.JSON 1.81 does not round every decimal correctly, so numbers compare
// within a few units in the last place (and tiny ones loosely).
bool CloseEnough(double a, double b) {
  if (a == b) return true;
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= scale * 1e-15 || scale < 1e-300;
}

// Values equal with every number taken as a double; `exact` compares the
// doubles bit for bit but for the sign of zero.
bool Same(const bj::value& a, const bj::value& b, bool exact) {
  const auto na = Number(a), nb = Number(b);
  if (na || nb) return na && nb && (exact ? *na == *nb : CloseEnough(*na, *nb));
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null: return true;
    case bj::kind::bool_: return a.get_bool() == b.get_bool();
    case bj::kind::string: return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!Same(x[i], y[i], exact)) return false;
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const auto* other = y.if_contains(kv.key());
        if (other == nullptr || !Same(kv.value(), *other, exact)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Every string the reader hands out is well-formed UTF-8, and every number
// a double.
void CheckDecoded(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: FUZZ_CHECK(json::IsWellFormedUtf8(v.get_string())); break;
    case bj::kind::int64:
    case bj::kind::uint64: Violation("a number decoded as an integer", __FILE__, __LINE__);
    case bj::kind::double_: FUZZ_CHECK(std::isfinite(v.get_double())); break;
    case bj::kind::array:
      for (const auto& e : v.get_array()) CheckDecoded(e);
      break;
    case bj::kind::object:
      for (const auto& kv : v.get_object()) {
        FUZZ_CHECK(json::IsWellFormedUtf8(kv.key()));
        CheckDecoded(kv.value());
      }
      break;
    default: break;
  }
}

// What the encoder writes is ASCII-safe for HTML and JavaScript: no raw
// control bytes, no < > &, no raw U+2028/U+2029, only well-formed UTF-8.
void CheckEncoded(std::string_view text) {
  FUZZ_CHECK(json::IsWellFormedUtf8(text));
  for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos && text.find("\xE2\x80\xA9") == std::string_view::npos);
}

// The encoder's output reads back to the very value it was given.
void CheckRoundTrip(const bj::value& v) {
  const std::string text = json::Serialize(v);
  CheckEncoded(text);
  std::string error;
  const auto back = json::ParseValue(text, error);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(Same(*back, v, /*exact=*/true));
  FUZZ_CHECK(json::Serialize(*back) == text);
  if (v.is_string() || v.is_bool() || v.is_null()) FUZZ_CHECK(json::IsCanonical(text));
}

void CheckMembers(std::string_view text, const std::vector<json::Member>& members) {
  for (const auto& m : members) {
    FUZZ_CHECK(json::IsWellFormedUtf8(m.name));
    // The span lies inside the text and is one value, with no white space
    // around it.
    FUZZ_CHECK(m.raw.data() >= text.data() && m.raw.data() + m.raw.size() <= text.data() + text.size());
    FUZZ_CHECK(!m.raw.empty() && m.raw.front() > ' ' && m.raw.back() > ' ');
    std::string error;
    const auto value = json::ParseValue(m.raw, error);
    bool isNull = false;
    std::string stringError;
    const auto string = json::ReadString(m.raw, isNull, stringError);
    if (!value) {
      // Only a number can fail once the grammar passed.
      FUZZ_CHECK(error.starts_with("number out of range"));
      FUZZ_CHECK(!string);
      continue;
    }
    CheckDecoded(*value);
    if (value->is_string()) {
      FUZZ_CHECK(string && !isNull && *string == value->get_string());
    } else if (value->is_null()) {
      FUZZ_CHECK(string && isNull && string->empty());
    } else {
      FUZZ_CHECK(!string && !stringError.empty());
    }
  }
}

void CheckAgainstReferences(std::string_view text, const std::optional<bj::value>& ours,
                            const std::optional<json::Top>& top, const std::vector<json::Member>& members) {
  const TextFacts facts = Scan(text);
  if (ours && !facts.hasObject) {
    // Every number is the nearest double, or a zero of its sign when too
    // small for one.
    std::vector<double> numbers;
    Numbers(*ours, numbers);
    FUZZ_CHECK(numbers.size() == facts.numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      FUZZ_CHECK(numbers[i] == facts.numbers[i]);
      FUZZ_CHECK(std::signbit(numbers[i]) == std::signbit(facts.numbers[i]));
    }
  }
  if (!json::IsWellFormedUtf8(text) || facts.loneSurrogate) return;
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  options.allow_invalid_utf8 = true;
  bj::error_code ec;
  const bj::value theirs = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, options);

  if (ec) {
    // Boost.JSON refuses exponents beyond its range, which we read as zero
    // or refuse as out of range.
    if (ec == bj::error::exponent_overflow) return;
    FUZZ_CHECK(!ours);
    FUZZ_CHECK(!top);
    return;
  }
  if (facts.outOfRange || HasOutOfRange(theirs)) return;

  FUZZ_CHECK(ours.has_value());
  FUZZ_CHECK(Same(*ours, theirs, /*exact=*/false));

  FUZZ_CHECK(top.has_value() == (theirs.is_object() || theirs.is_null()));
  if (!top) return;
  FUZZ_CHECK((*top == json::Top::null) == theirs.is_null());
  if (*top == json::Top::null) return;
  // A repeated member's last value is the one that stands.
  std::map<std::string_view, std::string_view> last;
  for (const auto& m : members) last[m.name] = m.raw;
  const auto& object = theirs.get_object();
  FUZZ_CHECK(last.size() == object.size());
  for (const auto& [name, raw] : last) {
    const auto* value = object.if_contains(bj::string_view(name.data(), name.size()));
    FUZZ_CHECK(value != nullptr);
    std::string error;
    const auto member = json::ParseValue(raw, error);
    FUZZ_CHECK(member && Same(*member, *value, /*exact=*/false));
  }
}

void CheckStringEncoder(std::string_view bytes) {
  std::string literal;
  json::AppendString(literal, bytes);
  CheckEncoded(literal);
  bool isNull = true;
  std::string error;
  const auto back = json::ReadString(literal, isNull, error);
  FUZZ_CHECK(back && !isNull && *back == Replaced(bytes));
}

void CheckNumberEncoder(double d) {
  std::string text;
  json::AppendNumber(text, d);
  if (!std::isfinite(d)) {
    FUZZ_CHECK(text == "null");
    return;
  }
  double back = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
  FUZZ_CHECK(res.ec == std::errc() && res.ptr == text.data() + text.size());
  FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  FUZZ_CHECK(plain == (text.find('e') == std::string::npos));
  std::string error;
  const auto value = json::ParseValue(text, error);
  FUZZ_CHECK(value && value->is_double() && value->get_double() == d);
}

}  // namespace

int FuzzJsonDecode(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string error;
  const std::optional<bj::value> value = json::ParseValue(text, error);
  if (value) {
    CheckDecoded(*value);
    CheckRoundTrip(*value);
  } else {
    FUZZ_CHECK(!error.empty());
  }
  if (json::IsCanonical(text)) {
    FUZZ_CHECK(value.has_value());
    FUZZ_CHECK(json::Serialize(*value) == text);
  }

  std::vector<json::Member> members;
  std::string membersError;
  const std::optional<json::Top> top = json::ReadMembers(text, members, membersError);
  if (top) {
    CheckMembers(text, members);
    // The first value, read on its own, is the same object.
    std::vector<json::Member> first;
    std::string firstError;
    FUZZ_CHECK(json::ReadFirstMembers(text, first, firstError) == top);
    FUZZ_CHECK(first.size() == members.size());
    for (std::size_t i = 0; i < first.size(); ++i)
      FUZZ_CHECK(first[i].name == members[i].name && first[i].raw == members[i].raw);
  } else {
    FUZZ_CHECK(members.empty() && !membersError.empty());
    std::vector<json::Member> first;
    std::string firstError;
    if (json::ReadFirstMembers(text, first, firstError)) CheckMembers(text, first);
  }

  // Both readers agree on the grammar; only the reader of values looks at
  // the range of numbers.
  if (value) FUZZ_CHECK(top.has_value() == (value->is_object() || value->is_null()));
  if (top && !value) FUZZ_CHECK(error.starts_with("number out of range"));

  CheckAgainstReferences(text, value, top, members);

  CheckStringEncoder(text);
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    CheckNumberEncoder(d);
  }
  return 0;
}

}  // namespace tarvic::fuzz
