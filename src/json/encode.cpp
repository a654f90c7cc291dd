#include "json/encode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

#include "json/utf8.hpp"

namespace tarvic::json {

namespace {

// What a byte needs in a string literal: 0 passes as it is, 1 is an ASCII
// byte with an escape, 2 starts a multi-byte (or invalid) sequence.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

void AppendObject(std::string& out, const boost::json::object& obj);
void AppendArray(std::string& out, const boost::json::array& arr);

int LowerHexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9: the encoder escapes both.
bool IsLineSeparator(const unsigned char* p, std::size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
}

// The length of the escape at `p` (a backslash) when it is the one
// AppendString writes for what it decodes to, else 0.
std::size_t EncoderEscapeLength(const unsigned char* p, std::size_t avail) {
  const std::string_view at(reinterpret_cast<const char*>(p), std::min<std::size_t>(avail, 6));
  if (at == "\\u2028" || at == "\\u2029") return 6;
  // The ASCII byte it stands for, then whether AppendAsciiEscape writes it so.
  if (at.size() < 2) return 0;
  unsigned char c = 0;
  std::size_t len = 2;
  switch (at[1]) {
    case '"': case '\\': case '/': c = at[1]; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      if (at.size() < 6 || at[2] != '0' || at[3] != '0') return 0;
      const int hi = LowerHexValue(p[4]), lo = LowerHexValue(p[5]);
      if (hi < 0 || lo < 0) return 0;
      c = static_cast<unsigned char>(hi << 4 | lo);
      len = 6;
      break;
    }
    default: return 0;
  }
  if (kByteClass[c] != 1) return 0;
  std::string written;  // at most six bytes: no heap block
  AppendAsciiEscape(written, c);
  return at.substr(0, len) == written ? len : 0;
}

// The body of a string literal, between its quotes, as AppendString writes
// the text that it decodes to.
bool IsCanonicalStringBody(std::string_view body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char cls = kByteClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      // A bare quote ends the literal early; control bytes and < > & are
      // refused by the decoder or escaped by the encoder.
      if (p[i] != '\\') return false;
      const std::size_t len = EncoderEscapeLength(p + i, n - i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    // Broken sequences decode to U+FFFD; U+2028 and U+2029 are escaped.
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0 || IsLineSeparator(p + i, len)) return false;
    i += len;
  }
  return true;
}

// -?(0|[1-9][0-9]*) with at most 15 digits: an integer that a double holds
// exactly and that AppendNumber writes with the same digits ("-0" too).
bool IsCanonicalInteger(std::string_view raw) {
  if (!raw.empty() && raw.front() == '-') raw.remove_prefix(1);
  if (raw.empty() || raw.size() > 15) return false;
  if (raw.front() == '0') return raw.size() == 1;
  return std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char cls = kByteClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(text.data() + start, i - start);
      AppendAsciiEscape(out, p[i]);
      start = ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(text.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (IsLineSeparator(p + i, len)) {
      out.append(text.data() + start, i - start);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += len;
  }
  out.append(text.data() + start, n - start);
  out.push_back('"');
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits always come from the scientific form:
  // to_chars' fixed form writes large integral doubles with all their exact
  // digits (2^64 as 18446744073709551616), where clients expect the shortest
  // digits padded with zeros (18446744073709552000).
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char* end = res.ptr;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars writes at least two exponent digits ("1e-07"); a negative
    // exponent loses its leading zero ("1e-7"). Positive exponents here are
    // 21 or more, so they never have one.
    if (end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out.append(buf, end);
    return;
  }

  // Lay out d.ddd e±x as plain decimal.
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;  // 'e'
  const bool negative = *p++ == '-';
  int exp = 0;
  std::from_chars(p, end, exp);
  if (negative) exp = -exp;
  if (exp >= 0) {
    for (int k = 0; k <= exp; ++k) out.push_back(k < count ? digits[k] : '0');
    if (count > exp + 1) {
      out.push_back('.');
      out.append(digits + exp + 1, digits + count);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, digits + count);
  }
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: AppendNumber(out, static_cast<double>(v.get_int64())); return;
    case boost::json::kind::uint64: AppendNumber(out, static_cast<double>(v.get_uint64())); return;
    case boost::json::kind::double_: AppendNumber(out, v.get_double()); return;
    case boost::json::kind::string: AppendString(out, v.get_string()); return;
    case boost::json::kind::array: AppendArray(out, v.get_array()); return;
    case boost::json::kind::object: AppendObject(out, v.get_object()); return;
  }
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

bool IsCanonical(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    return IsCanonicalStringBody(raw.substr(1, raw.size() - 2));
  }
  return raw == "null" || raw == "true" || raw == "false" || IsCanonicalInteger(raw);
}

namespace {

void AppendArray(std::string& out, const boost::json::array& arr) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : arr) {
    if (!first) out.push_back(',');
    first = false;
    AppendValue(out, e);
  }
  out.push_back(']');
}

void AppendObject(std::string& out, const boost::json::object& obj) {
  using Member = const boost::json::key_value_pair*;
  // Most objects are small: sort pointers on the stack, fall back to the heap.
  constexpr std::size_t kInline = 16;
  std::array<Member, kInline> inline_members;
  std::vector<Member> heap_members;
  Member* first = inline_members.data();
  if (obj.size() > kInline) {
    heap_members.resize(obj.size());
    first = heap_members.data();
  }
  Member* last = first;
  for (const auto& kv : obj) *last++ = &kv;
  // std::string_view compares as unsigned bytes, which is the order we want.
  std::sort(first, last, [](Member a, Member b) { return a->key() < b->key(); });

  out.push_back('{');
  for (Member* m = first; m != last; ++m) {
    if (m != first) out.push_back(',');
    AppendString(out, (*m)->key());
    out.push_back(':');
    AppendValue(out, (*m)->value());
  }
  out.push_back('}');
}

}  // namespace

}  // namespace tarvic::json
