#include "json/decode.hpp"

#include "utils/utils.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <boost/json/value_stack.hpp>

#include "json/utf8.hpp"

namespace tarvic::json {

namespace {

constexpr std::array<bool, 256> kWhiteSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] = true;
  return t;
}();

// Bytes that end the fast run through a string body: the closing quote, an
// escape, a control character (an error), and, when the body must be checked
// for UTF-8, every non-ASCII byte.
template <bool kUtf8>
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (kUtf8)
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned Hex4(const unsigned char* p) {
  return static_cast<unsigned>(HexValue(p[0]) << 12 | HexValue(p[1]) << 8 | HexValue(p[2]) << 4 |
                               HexValue(p[3]));
}

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the body of a string literal that ScanString has already checked:
// escapes resolved; a surrogate escape that is not the first half of a pair
// followed by its second half, and each byte outside well-formed UTF-8,
// become U+FFFD.
void DecodeString(std::string_view body, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  out.clear();
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '\\') {
      const unsigned char e = p[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'u': break;
        default: out.push_back(static_cast<char>(e)); continue;  // " \ /
      }
      unsigned cp = Hex4(p + i);
      i += 4;
      if (cp >= 0xD800 && cp < 0xE000) {
        // Escapes are complete here, so "\u" is always followed by 4 digits.
        if (cp < 0xDC00 && i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
          const unsigned lo = Hex4(p + i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;  // the next escape is read on its own
          }
        } else {
          cp = 0xFFFD;
        }
      }
      AppendUtf8(out, cp);
    } else if (c < 0x80) {
      std::size_t j = i + 1;
      while (j < n && p[j] != '\\' && p[j] < 0x80) ++j;
      out.append(body.data() + i, j - i);
      i = j;
    } else {
      const std::size_t len = Utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        out.append(kReplacement, 3);
        ++i;
      } else {
        out.append(body.data() + i, len);
        i += len;
      }
    }
  }
}

// The decimal order of magnitude of a number literal (the value lies in
// [10^(m-1), 10^m)), enough to tell overflow from underflow when a double
// cannot hold it. The exponent saturates, so long exponents cannot overflow.
long long DecimalMagnitude(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  const std::size_t int_begin = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  long long mag = static_cast<long long>(i - int_begin);
  const bool zero_int = mag == 1 && t[int_begin] == '0';
  if (zero_int) mag = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (zero_int)
      for (; i < t.size() && t[i] == '0'; ++i) --mag;
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    long long e = 0;
    for (; i < t.size(); ++i)
      if (e < 1'000'000'000) e = e * 10 + (t[i] - '0');
    mag += neg ? -e : e;
  }
  return mag;
}

// A number literal as the nearest double. Too large fails; too small is a
// (signed) zero, as any correctly rounding reader gives.
bool ToDouble(std::string_view t, double& out, std::string& error) {
  const auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return true;
  if (res.ec == std::errc::result_out_of_range && DecimalMagnitude(t) <= 0) {
    out = t[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  constexpr std::size_t kShown = 40;
  error = "number out of range: ";
  error.append(t.substr(0, kShown));
  if (t.size() > kShown) error.append("...");
  return false;
}

std::string_view KindName(unsigned char first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// The body of a string literal: [begin, end) between the quotes. `clean`
// means the body is its own decoded text (no escapes, and, when checked,
// well-formed UTF-8), so it can be used without a copy. The members start
// set: an optimiser that inlines a failed scan cannot see that the caller
// never reads the span then.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool clean = false;
};

// A cursor over one text with the scanners of the JSON grammar. Every
// scanner either advances past what it read or sets the error and fails.
class Reader {
 public:
  Reader(std::string_view text, std::string& error) : s_(text), error_(error) {}

  std::size_t pos = 0;

  bool AtEnd() const { return pos >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos]); }
  std::string_view Slice(std::size_t b, std::size_t e) const { return s_.substr(b, e - b); }
  std::string& error() { return error_; }

  void SkipWhiteSpace() {
    while (pos < s_.size() && kWhiteSpace[Peek()]) ++pos;
  }

  // Fails on the byte at `pos`, or on the end of the input.
  bool FailHere(std::string_view context) {
    if (AtEnd()) {
      error_ = "unexpected end of JSON input";
    } else {
      error_ = "invalid character " + QuoteChar(Peek());
      error_.push_back(' ');
      error_.append(context);
    }
    return false;
  }

  // Only white space may follow the value.
  bool End() {
    SkipWhiteSpace();
    return AtEnd() || FailHere("after top-level value");
  }

  // `pos` at the opening quote. With kUtf8, `clean` also requires
  // well-formed UTF-8; without it, only the grammar is checked.
  template <bool kUtf8>
  bool ScanString(Span& span) {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t n = s_.size();
    const auto& stop = kStringStop<kUtf8>;
    std::size_t i = pos + 1;
    bool clean = true;
    for (;;) {
      while (i < n && !stop[p[i]]) ++i;
      if (i >= n) return FailAt(i, "");
      const unsigned char c = p[i];
      if (c == '"') break;
      if (c == '\\') {
        clean = false;
        if (i + 1 >= n) return FailAt(i + 1, "");
        switch (p[i + 1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            i += 2;
            continue;
          case 'u':
            for (std::size_t k = i + 2; k < i + 6; ++k)
              if (k >= n || HexValue(p[k]) < 0) return FailAt(k, "in \\u hexadecimal character escape");
            i += 6;
            continue;
          default:
            return FailAt(i + 1, "in string escape code");
        }
      }
      if (c < 0x20) return FailAt(i, "in string literal");
      const std::size_t len = Utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        clean = false;
        ++i;
      } else {
        i += len;
      }
    }
    span = Span{pos + 1, i, clean};
    pos = i + 1;
    return true;
  }

  // `pos` at "-" or a digit.
  bool ScanNumber() {
    const std::size_t n = s_.size();
    std::size_t i = pos;
    auto digit = [&](std::size_t k) { return k < n && IsDigit(s_[k]); };
    if (s_[i] == '-') ++i;
    if (i < n && s_[i] == '0') {
      ++i;
    } else if (digit(i)) {
      while (digit(i)) ++i;
    } else {
      return FailAt(i, "in numeric literal");
    }
    if (i < n && s_[i] == '.') {
      if (!digit(++i)) return FailAt(i, "after decimal point in numeric literal");
      while (digit(i)) ++i;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digit(i)) return FailAt(i, "in exponent of numeric literal");
      while (digit(i)) ++i;
    }
    pos = i;
    return true;
  }

  // `pos` at the first letter of true, false or null.
  bool ScanLiteral(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos + k >= s_.size() || s_[pos + k] != word[k]) {
        std::string context = "in literal ";
        context.append(word).append(" (expecting ").append(QuoteChar(word[k])).append(")");
        return FailAt(pos + k, context);
      }
    }
    pos += word.size();
    return true;
  }

  // One whole value at `pos`, inside `depth` containers that are already
  // open. Iterative, so nesting costs no native stack.
  template <class Sink>
  bool Value(Sink& sink, int depth);

 private:
  bool FailAt(std::size_t at, std::string_view context) {
    pos = at;
    return FailHere(context);
  }

  // A member name and its colon; `pos` at or before the name.
  template <class Sink>
  bool Key(Sink& sink) {
    SkipWhiteSpace();
    if (AtEnd() || Peek() != '"') return FailHere("looking for beginning of object key string");
    Span span;
    if (!ScanString<Sink::kDecodes>(span)) return false;
    sink.Key(*this, span);
    SkipWhiteSpace();
    if (AtEnd() || Peek() != ':') return FailHere("after object key");
    ++pos;
    return true;
  }

  std::string_view s_;
  std::string& error_;
};

template <class Sink>
bool Reader::Value(Sink& sink, int depth) {
  char open[kMaxDepth];  // '{' or '[' for each container this call opened
  int top = 0;
  for (;;) {
    // A value starts here.
    SkipWhiteSpace();
    if (AtEnd()) return FailHere("");
    const unsigned char c = Peek();
    if (c == '{' || c == '[') {
      if (depth + top >= kMaxDepth) {
        error_ = "exceeded max depth";
        return false;
      }
      ++pos;
      SkipWhiteSpace();
      if (!AtEnd() && Peek() == (c == '{' ? '}' : ']')) {
        ++pos;
        c == '{' ? sink.EmptyObject() : sink.EmptyArray();
      } else {
        open[top++] = static_cast<char>(c);
        if (c == '[') {
          sink.BeginArray();
        } else {
          sink.BeginObject();
          if (!Key(sink)) return false;
        }
        continue;
      }
    } else if (c == '"') {
      Span span;
      if (!ScanString<Sink::kDecodes>(span)) return false;
      sink.String(*this, span);
    } else if (c == '-' || IsDigit(c)) {
      const std::size_t begin = pos;
      if (!ScanNumber()) return false;
      if (!sink.Number(Slice(begin, pos), error_)) return false;
    } else if (c == 't') {
      if (!ScanLiteral("true")) return false;
      sink.Bool(true);
    } else if (c == 'f') {
      if (!ScanLiteral("false")) return false;
      sink.Bool(false);
    } else if (c == 'n') {
      if (!ScanLiteral("null")) return false;
      sink.Null();
    } else {
      return FailHere("looking for beginning of value");
    }

    // A value ended: close containers until one wants another element.
    for (;;) {
      if (top == 0) return true;
      SkipWhiteSpace();
      if (AtEnd()) return FailHere("");
      const unsigned char d = Peek();
      if (open[top - 1] == '{') {
        if (d == ',') {
          ++pos;
          if (!Key(sink)) return false;
          break;
        }
        if (d != '}') return FailHere("after object key:value pair");
        sink.EndObject();
      } else {
        if (d == ',') {
          ++pos;
          break;
        }
        if (d != ']') return FailHere("after array element");
        sink.EndArray();
      }
      ++pos;
      --top;
    }
  }
}

// Checks the grammar and builds nothing.
struct SkipSink {
  static constexpr bool kDecodes = false;
  void BeginObject() {}
  void BeginArray() {}
  void EndObject() {}
  void EndArray() {}
  void EmptyObject() {}
  void EmptyArray() {}
  void Key(Reader&, const Span&) {}
  void String(Reader&, const Span&) {}
  bool Number(std::string_view, std::string&) { return true; }
  void Bool(bool) {}
  void Null() {}
};

// Builds a boost::json::value bottom-up on a value_stack.
class BuildSink {
 public:
  static constexpr bool kDecodes = true;

  BuildSink() { stack_.reset(); }

  void BeginObject() { counts_.push_back(0); }
  void BeginArray() { counts_.push_back(0); }
  void EndObject() { stack_.push_object(Close()); Count(); }
  void EndArray() { stack_.push_array(Close()); Count(); }
  void EmptyObject() { stack_.push_object(0); Count(); }
  void EmptyArray() { stack_.push_array(0); Count(); }
  void Key(Reader& r, const Span& s) { stack_.push_key(Text(r, s)); }
  void String(Reader& r, const Span& s) { stack_.push_string(Text(r, s)); Count(); }
  bool Number(std::string_view t, std::string& error) {
    double d;
    if (!ToDouble(t, d, error)) return false;
    stack_.push_double(d);
    Count();
    return true;
  }
  void Bool(bool b) { stack_.push_bool(b); Count(); }
  void Null() { stack_.push_null(); Count(); }

  boost::json::value Release() { return stack_.release(); }

 private:
  // Elements of an array, members of an object: what push_array and
  // push_object take.
  void Count() {
    if (!counts_.empty()) ++counts_.back();
  }
  std::size_t Close() {
    const std::size_t n = counts_.back();
    counts_.pop_back();
    return n;
  }
  std::string_view Text(Reader& r, const Span& s) {
    const std::string_view body = r.Slice(s.begin, s.end);
    if (s.clean) return body;
    DecodeString(body, scratch_);
    return scratch_;
  }

  boost::json::value_stack stack_;
  std::vector<std::size_t> counts_;
  std::string scratch_;
};

}  // namespace

namespace {

std::optional<Top> ReadObjectOrNull(std::string_view text, std::vector<Member>& members, std::string& error,
                                    bool restIgnored) {
  members.clear();
  Reader r(text, error);
  auto fail = [&]() -> std::optional<Top> {
    members.clear();
    return std::nullopt;
  };
  auto fail_here = [&](std::string_view context) {
    r.FailHere(context);
    return fail();
  };
  r.SkipWhiteSpace();
  if (r.AtEnd()) return fail_here("");
  const unsigned char c = r.Peek();

  if (c == 'n') {
    if (!r.ScanLiteral("null") || !(restIgnored || r.End())) return fail();
    return Top::null;
  }
  if (c != '{') {
    // A malformed text reports its syntax error before its type.
    SkipSink skip;
    if (!r.Value(skip, 0) || !(restIgnored || r.End())) return fail();
    error = "expected object, found ";
    error.append(KindName(c));
    return fail();
  }

  ++r.pos;
  r.SkipWhiteSpace();
  if (!r.AtEnd() && r.Peek() == '}') {
    ++r.pos;
  } else {
    for (;;) {
      r.SkipWhiteSpace();
      if (r.AtEnd() || r.Peek() != '"') return fail_here("looking for beginning of object key string");
      Span name;
      if (!r.ScanString<true>(name)) return fail();
      Member& m = members.emplace_back();
      const std::string_view body = r.Slice(name.begin, name.end);
      if (name.clean)
        m.name.assign(body);
      else
        DecodeString(body, m.name);
      r.SkipWhiteSpace();
      if (r.AtEnd() || r.Peek() != ':') return fail_here("after object key");
      ++r.pos;
      r.SkipWhiteSpace();
      const std::size_t begin = r.pos;
      SkipSink skip;
      if (!r.Value(skip, 1)) return fail();
      m.raw = r.Slice(begin, r.pos);
      r.SkipWhiteSpace();
      if (r.AtEnd() || (r.Peek() != ',' && r.Peek() != '}'))
        return fail_here("after object key:value pair");
      if (text[r.pos++] == '}') break;
    }
  }
  if (!restIgnored && !r.End()) return fail();
  return Top::object;
}

}  // namespace

std::optional<Top> ReadMembers(std::string_view text, std::vector<Member>& members, std::string& error) {
  return ReadObjectOrNull(text, members, error, /*restIgnored=*/false);
}

std::optional<Top> ReadFirstMembers(std::string_view text, std::vector<Member>& members, std::string& error) {
  return ReadObjectOrNull(text, members, error, /*restIgnored=*/true);
}

std::optional<boost::json::value> ParseValue(std::string_view raw, std::string& error) {
  Reader r(raw, error);
  BuildSink sink;
  if (!r.Value(sink, 0) || !r.End()) return std::nullopt;
  return sink.Release();
}

bool IsJsonText(std::string_view text) {
  if (!IsWellFormedUtf8(text)) return false;
  std::string error;
  Reader r(text, error);
  SkipSink skip;
  return r.Value(skip, 0) && r.End();
}

std::optional<std::string> ReadString(std::string_view raw, bool& isNull, std::string& error) {
  isNull = false;
  Reader r(raw, error);
  r.SkipWhiteSpace();
  if (r.AtEnd()) {
    r.FailHere("");
    return std::nullopt;
  }
  const unsigned char c = r.Peek();
  if (c == '"') {
    Span span;
    if (!r.ScanString<true>(span)) return std::nullopt;
    const std::string_view body = r.Slice(span.begin, span.end);
    std::string out;
    if (span.clean)
      out.assign(body);
    else
      DecodeString(body, out);
    if (!r.End()) return std::nullopt;
    return out;
  }
  if (c == 'n') {
    if (!r.ScanLiteral("null") || !r.End()) return std::nullopt;
    isNull = true;
    return std::string();
  }
  SkipSink skip;
  if (!r.Value(skip, 0) || !r.End()) return std::nullopt;
  error = "expected string, found ";
  error.append(KindName(c));
  return std::nullopt;
}

bool NameMatches(std::string_view member, std::string_view field) {
  if (member.size() != field.size()) return false;
  for (std::size_t i = 0; i < member.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(member[i]);
    unsigned char b = static_cast<unsigned char>(field[i]);
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    if (a != b) return false;
  }
  return true;
}

std::vector<std::string_view> ArrayItems(std::string_view array) {
  array = utils::TrimSpace(array);
  std::string_view inner = array.substr(1, array.size() - 2);
  if (utils::TrimSpace(inner).empty()) return {};
  std::vector<std::string_view> items;
  int depth = 0;
  bool inString = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(inner.substr(start));
  return items;
}

}  // namespace tarvic::json
