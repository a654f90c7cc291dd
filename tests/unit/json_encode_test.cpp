/*
 * Pins the encoder's output byte for byte and checks that IsCanonical agrees with it. Small
 * helpers run AppendString and AppendNumber on an empty string, so a table row is compared with
 * the exact text written. The value tests go through Serialize, which sorts object members and
 * writes integers and doubles alike as doubles. The last tests tie the two directions together:
 * text that IsCanonical accepts must come through ParseValue and Serialize unchanged, so the
 * escapes and number format must match on both sides.
 */
#include "json/encode.hpp"

#include "json/decode.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tarvic::json {
namespace {

std::string Str(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string Num(double v) {
  std::string out;
  AppendNumber(out, v);
  return out;
}

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(JsonAppendString, Escapes) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a/b \x7f", "\"a/b \x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours pass
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

TEST(JsonAppendString, EachInvalidByteBecomesOneReplacement) {
  const Case cases[] = {
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                         // truncated 2-byte
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},               // truncated 3-byte
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},       // truncated 4-byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                 // overlong "/"
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},       // overlong 3-byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},       // UTF-8 of a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80<", R"("\ufffd\u003c")"},                    // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.want;
}

// The first pass turns one character into 8 bytes, quotes included. The second escapes both quotes
// and the backslash, adding 3, and wraps the result in 2 new quotes, which makes 13.
TEST(JsonAppendString, InnerTextIsEscapedAgainAsAnOuterString) {
  const std::string inner = Str("<");
  EXPECT_EQ(inner, R"("\u003c")");
  EXPECT_EQ(Str(inner), R"("\"\\u003c\"")");
}

TEST(JsonAppendString, Appends) {
  std::string out = "x:";
  AppendString(out, "y");
  EXPECT_EQ(out, R"(x:"y")");
}

// Magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent, so 1.234e-6
// gives 0.000001234 while 1e-7 keeps its exponent. JSON has no infinity or NaN, so those become
// null.
TEST(JsonAppendNumber, ShortestFormWithExponentRules) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {1.2e-10, "1.2e-10"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 does not survive a double
      {18446744073709551615.0, "18446744073709552000"},  // shortest digits, zero padded
      {123456789012345678901234567890.0, "1.2345678901234568e+29"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Num(c.in), c.want) << c.want;
}

TEST(JsonAppendValue, CompactWithMembersSortedByBytesAtEveryLevel) {
  const boost::json::value v = boost::json::parse(
      R"({"b":{"z":1,"a":[{"y":true,"x":null},"<"]},"a":"s","B":2,"\u00e9":0,"z":[]})");
  EXPECT_EQ(Serialize(v),
            "{\"B\":2,\"a\":\"s\",\"b\":{\"a\":[{\"x\":null,\"y\":true},\"\\u003c\"],\"z\":1},"
            "\"z\":[],\"\xC3\xA9\":0}");
}

// Keys have two digits so that byte order equals number order; without the padding k10 would sort
// before k2.
TEST(JsonAppendValue, SortsLargeObjects) {
  // More members than fit the encoder's inline buffer, inserted backwards.
  auto key = [](int i) { return std::string{'k', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)}; };
  boost::json::object obj;
  for (int i = 39; i >= 0; --i) obj[key(i)] = i;
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    if (i) want += ',';
    want += '"' + key(i) + "\":" + std::to_string(i);
  }
  want += '}';
  EXPECT_EQ(Serialize(obj), want);
}

// 2^53+1 is exact as an integer but rounds to 2^53 as a double. The integer -0 is plain 0, unlike
// the double -0.0, which is written as -0.
TEST(JsonAppendValue, EveryNumberKindGoesThroughDouble) {
  const boost::json::array arr{std::int64_t{9007199254740993}, std::uint64_t{18446744073709551615u},
                               1.0, std::int64_t{-0}, -1e-7};
  EXPECT_EQ(Serialize(arr), "[9007199254740992,18446744073709552000,1,0,-1e-7]");
}

// IsCanonical says yes only where decoding and encoding again gives the very
// same bytes; on string literals and the three words it says so exactly.
TEST(JsonIsCanonical, AgreesWithDecodingAndEncodingAgain) {
  // A false only means that the text has to be decoded, so {"a":1} is false here although it would
  // come back unchanged.
  struct Row {
    std::string_view raw;
    bool canonical;
  };
  // Integers of up to 15 digits lie below 2^53, about 9.007e15, so a double holds them exactly and
  // the same digits come out.
  const Row rows[] = {
      {R"("")", true},
      {R"("hello world")", true},
      {R"("{\"message\":\"hello world\"}")", true},  // what SDKs send
      {R"("back\\slash tab\t cr\r lf\n")", true},
      {R"("\/")", false},
      {R"("\b")", false},
      {R"("\f")", false},
      {R"("\u0000 \u0008 \u000c \u001f \u007f")", false},  // DEL goes out as it is
      {R"("\u0000 \u0008 \u000c \u001f")", true},
      {"\"\x7f\"", true},
      {R"("\u001F")", false},  // upper-case hex
      {R"("\u000a")", false},  // written \n
      {R"("\u0009")", false},
      {R"("\u0022")", false},
      {R"("\u005c")", false},
      {R"("\u0041")", false},
      {R"("\u003c\u003e\u0026")", true},
      {R"("\u003C")", false},
      {R"("<")", false},
      {R"(">")", false},
      {R"("&")", false},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\"", true},
      {R"("\u00e9")", false},
      {R"("\ud83d\ude00")", false},
      {R"("\ud800")", false},  // a lone surrogate reads as U+FFFD
      {R"("\u2028\u2029")", true},
      {"\"\xE2\x80\xA8\"", false},
      {"\"\xE2\x80\xA9\"", false},
      {"\"\xE2\x80\xAA\"", true},  // U+202A, the next one, is not escaped
      {"\"\xFF\"", false},
      {"\"\xC0\x80\"", false},  // overlong
      {"\"\xED\xA0\x80\"", false},  // an encoded surrogate
      {"\"\xE2\x80\"", false},  // cut short
      {"\"a\x01\"", false},     // a raw control byte does not decode
      {"\"a\tb\"", false},
      {R"("abc)", false},
      {R"("abc\")", false},
      {R"("a"b")", false},
      {R"("a","b")", false},
      {R"("\u12")", false},
      {R"("\q")", false},
      {R"("\)", false},
      {R"(")", false},
      {R"( "a")", false},
      {R"("a" )", false},
      {"null", true},
      {"true", true},
      {"false", true},
      {"nul", false},
      {"null ", false},
      {"nullx", false},
      {"0", true},
      {"-0", true},
      {"7", true},
      {"-45", true},
      {"123456789012345", true},
      {"-999999999999999", true},
      {"1234567890123456", false},  // past 15 digits, left to the decoder
      {"01", false},
      {"-", false},
      {"--1", false},
      {"1.0", false},
      {"1.5", false},
      {"1e2", false},
      {"+1", false},
      {R"({"a":1})", false},  // canonical, but objects are decoded
      {"{}", false},
      {"[]", false},
      {"[1]", false},
      {R"({"a" : 1})", false},
      {"", false},
      {" ", false},
  };
  for (const auto& [raw, canonical] : rows) {
    SCOPED_TRACE(std::string(raw));
    EXPECT_EQ(IsCanonical(raw), canonical);
    std::string error;
    const auto value = ParseValue(raw, error);
    // value is tested first, because a row that does not decode leaves nothing to dereference.
    const bool roundTrips = value && Serialize(*value) == raw;
    if (canonical) {
      EXPECT_TRUE(roundTrips);
    }
    // The empty check comes first because front() needs at least one character. Numbers, arrays
    // and objects are left out, since a false there does not rule out a round trip.
    if (!raw.empty() && (raw.front() == '"' || raw.front() == 'n' || raw.front() == 't' || raw.front() == 'f')) {
      EXPECT_EQ(roundTrips, canonical) << "exact on strings and words";
    }
  }
}

// Every string the encoder writes is taken as it is.
TEST(JsonIsCanonical, TakesWhatAppendStringWrites) {
  for (std::string_view text : {std::string_view("plain"), std::string_view("\"q\" \\ \n\r\t\b\f\x01\x1f<>&/"),
                                std::string_view("\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \xF0\x9F\x98\x80"),
                                std::string_view("\0", 1)}) {
    EXPECT_TRUE(IsCanonical(Str(text))) << Str(text);
  }
}

}  // namespace
}  // namespace tarvic::json
