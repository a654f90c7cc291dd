/*
 * Pins what the JSON readers accept, how they decode it and the messages they give when they
 * refuse. ReadMembers splits a top-level object into decoded names and raw spans of the input,
 * ReadString decodes a single string value, and ParseValue builds a whole boost::json::value; each
 * returns an empty optional and fills the error when it refuses. NameMatches then compares a
 * member's name with a field's. The spans point into the input text, so that text must outlive the
 * members. Broken UTF-8 and lone surrogates are replaced when text is decoded and are not errors.
 */
#include "json/decode.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "json/encode.hpp"

namespace tarvic::json {
namespace {

// Nested(2) gives "[[1]]", so the depth is the number of arrays around the inner text.
std::string Nested(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// ---- ReadMembers ----------------------------------------------------------

TEST(JsonReadMembers, RawSpansAreExactSourceText) {
  // Whitespace around a value is left out of its span while whitespace inside it stays, as in
  // {"a": 1 }. The string s holds an escaped quote and a brace, which must end neither the string
  // nor the object.
  const std::string text =
      " \t{ \"data\" :\n{\"a\": 1 } , \"event\":\"x\" ,\"n\":null,\"arr\":[ 1 , 2 ],"
      "\"s\":\"a\\\"}\",\"num\":-1.5e3\r\n}\n ";
  std::vector<Member> members;
  std::string error;
  ASSERT_EQ(ReadMembers(text, members, error), Top::object) << error;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"data", "{\"a\": 1 }"}, {"event", "\"x\""}, {"n", "null"},
      {"arr", "[ 1 , 2 ]"},    {"s", "\"a\\\"}\""}, {"num", "-1.5e3"}};
  // Stops the test on a mismatch, since the loop below indexes both lists by the same count.
  ASSERT_EQ(members.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(members[i].name, want[i].first);
    EXPECT_EQ(members[i].raw, want[i].second);
    // A view into the input, not a copy.
    EXPECT_GE(members[i].raw.data(), text.data());
    EXPECT_LE(members[i].raw.data() + members[i].raw.size(), text.data() + text.size());
  }
}

TEST(JsonReadMembers, KeepsRepeatedMembersInDocumentOrder) {
  std::vector<Member> members;
  std::string error;
  // Names are neither merged nor folded here. A caller that wants the last one to stand, or to
  // ignore case, has to apply that rule itself over the list.
  ASSERT_EQ(ReadMembers(R"({"event":"a","EVENT":"b","event":"c"})", members, error), Top::object);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "event");
  EXPECT_EQ(members[0].raw, "\"a\"");
  EXPECT_EQ(members[1].name, "EVENT");
  EXPECT_EQ(members[2].raw, "\"c\"");
}

TEST(JsonReadMembers, DecodesNames) {
  std::vector<Member> members;
  std::string error;
  // The names cover an escaped letter, an invalid byte, a lone surrogate and an escaped slash. The
  // second and third each get one U+FFFD, the bytes EF BF BD, and the x after the surrogate is
  // kept.
  ASSERT_EQ(ReadMembers("{\"\\u0065vent\":1,\"a\xFF\":2,\"\\ud800x\":3,\"\\/\":4}", members, error),
            Top::object)
      << error;
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "event");
  EXPECT_EQ(members[1].name, "a\xEF\xBF\xBD");
  EXPECT_EQ(members[2].name, "\xEF\xBF\xBDx");
  EXPECT_EQ(members[3].name, "/");
}

TEST(JsonReadMembers, EmptyObjectAndNull) {
  // Starts with a leftover entry to show that the list is cleared before it is filled, even when
  // there is nothing to add.
  std::vector<Member> members = {{"stale", "1"}};
  std::string error;
  EXPECT_EQ(ReadMembers(" { } ", members, error), Top::object);
  EXPECT_TRUE(members.empty());
  members = {{"stale", "1"}};
  // Null is accepted as a result of its own with no members, while other values that are not
  // objects are refused.
  EXPECT_EQ(ReadMembers("\n null \t", members, error), Top::null);
  EXPECT_TRUE(members.empty());
}

TEST(JsonReadMembers, RefusesOtherValuesAndInvalidText) {
  // The wording is compared exactly. Syntax is checked to the end before the type, so "[1,"
  // reports the early end and not the array. A number ends after a leading zero, so in 01 the 1 is
  // reported as a stray character after the pair. "nul" runs out of input, whereas "nulL" has a
  // wrong character to name.
  const struct {
    std::string_view text;
    std::string_view error;  // empty: any message
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[]", "expected object, found array"},
      {"\"s\"", "expected object, found string"},
      {"-1", "expected object, found number"},
      {"true", "expected object, found boolean"},
      {"[1,", "unexpected end of JSON input"},  // syntax before type
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"{\"a\":1} {}", "invalid character '{' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"{", "unexpected end of JSON input"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\"}", "invalid character '}' after object key"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      // Nested values are checked too, though they are only spanned.
      {"{\"a\":[1,]}", "invalid character ']' looking for beginning of value"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element"},
      {"{\"a\":{\"b\":1,}}", ""},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":-}", "invalid character '}' in numeric literal"},
      {"{\"a\":+1}", "invalid character '+' looking for beginning of value"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"a\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"abc}", "unexpected end of JSON input"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\":'x'}", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // The leftover entry must be gone after a failure too, so a caller never sees members of an
    // earlier text or of half a document.
    std::vector<Member> members = {{"stale", "1"}};
    std::string error;
    EXPECT_EQ(ReadMembers(c.text, members, error), std::nullopt) << c.text;
    EXPECT_TRUE(members.empty()) << c.text;
    if (c.error.empty())
      EXPECT_FALSE(error.empty()) << c.text;
    else
      EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(JsonReadMembers, NestingUpToTheLimit) {
  std::vector<Member> members;
  std::string error;
  // The outer object is one level of the limit.
  const std::string deepest = "{\"d\":" + Nested(kMaxDepth - 1) + "}";
  // The object and kMaxDepth - 1 arrays make exactly kMaxDepth levels, the deepest that is
  // accepted; one more array is refused.
  ASSERT_EQ(ReadMembers(deepest, members, error), Top::object) << error;
  EXPECT_EQ(members.at(0).raw, Nested(kMaxDepth - 1));
  EXPECT_EQ(ReadMembers("{\"d\":" + Nested(kMaxDepth) + "}", members, error), std::nullopt);
  EXPECT_EQ(error, "exceeded max depth");
}

TEST(JsonReadMembers, InvalidUtf8InValuesIsNoError) {
  std::vector<Member> members;
  std::string error;
  ASSERT_EQ(ReadMembers("{\"a\":\"\xFF\xC3\"}", members, error), Top::object) << error;
  // The span keeps the bad bytes as they came. They are replaced only when the string is decoded.
  EXPECT_EQ(members.at(0).raw, "\"\xFF\xC3\"");
}

// ---- ParseValue -----------------------------------------------------------

TEST(JsonParseValue, BuildsValuesWithEveryNumberAsDouble) {
  std::string error;
  const auto v = ParseValue(" {\"a\":[1,2.5,-0,\"x\",true,false,null,{},[]],\"b\":{\"c\":1e2}} \n", error);
  ASSERT_TRUE(v) << error;
  const boost::json::value want = {
      {"a", {1.0, 2.5, -0.0, "x", true, false, nullptr, boost::json::object(), boost::json::array()}},
      {"b", {{"c", 100.0}}}};
  EXPECT_EQ(*v, want);
  // Whole numbers become doubles as well, so a caller needs to handle only one kind of number.
  EXPECT_TRUE(v->at("a").at(0).is_double());
  // Checked by its sign bit because -0.0 == 0.0, so the comparison above would not notice a lost
  // sign.
  EXPECT_TRUE(std::signbit(v->at("a").at(2).get_double()));
}

TEST(JsonParseValue, ScalarsAtTopAndRepeatedMemberKeepsLast) {
  std::string error;
  EXPECT_EQ(ParseValue("\"s\"", error), boost::json::value("s"));
  EXPECT_EQ(ParseValue("null", error), boost::json::value(nullptr));
  // A built object holds each name once and the last value wins, unlike the list from ReadMembers,
  // which keeps both.
  EXPECT_EQ(ParseValue(R"({"a":1,"a":2})", error), boost::json::value({{"a", 2.0}}));
}

TEST(JsonParseValue, NumberRange) {
  std::string error;
  // The largest double is about 1.797e308, so 1.8e308 is already too big. The last text has a
  // valid exponent, but its 30 digits bring it to about 1.2e329. A number inside an array or
  // object makes the whole text fail.
  for (const char* text : {"1e400", "-1e400", "[0,1e309]", "{\"a\":1.8e308}",
                           "123456789012345678901234567890e300"}) {
    EXPECT_EQ(ParseValue(text, error), std::nullopt) << text;
    EXPECT_NE(error.find("out of range"), std::string::npos) << error;
  }
  // The largest finite double itself must still be accepted.
  EXPECT_EQ(ParseValue("1.7976931348623157e308", error), boost::json::value(1.7976931348623157e308));
  // Thirty digits fit no 64-bit integer, so the text is rounded to the nearest double and not
  // refused.
  EXPECT_EQ(ParseValue("123456789012345678901234567890", error),
            boost::json::value(1.2345678901234568e29));
  // Too small for a double is zero, not an error; the sign stays.
  const auto tiny = ParseValue("-1e-400", error);
  ASSERT_TRUE(tiny) << error;
  EXPECT_EQ(tiny->get_double(), 0.0);
  EXPECT_TRUE(std::signbit(tiny->get_double()));
  // The same underflow written out in digits, without an exponent that would give the size away.
  EXPECT_EQ(ParseValue("0.0000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "00000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "00000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "00000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "000000000000000000000000000000000000000000000000000000000000000000000001",
                       error),
            boost::json::value(0.0));
}

TEST(JsonParseValue, StringDecoding) {
  const struct {
    std::string_view raw;
    std::string_view want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string_view("a\0b", 3)},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      // Lone surrogate escapes.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      // Invalid UTF-8: one U+FFFD per byte.
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\\n\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto v = ParseValue(c.raw, error);
    ASSERT_TRUE(v) << c.raw << ": " << error;
    ASSERT_TRUE(v->is_string()) << c.raw;
    // Compared with its length, so that text after a zero byte counts as well.
    EXPECT_EQ(std::string_view(v->get_string()), c.want) << c.raw;
  }
}

TEST(JsonParseValue, DecodesKeysToo) {
  std::string error;
  const auto v = ParseValue("{\"\\ud800\":1,\"k\xFF\":2}", error);
  ASSERT_TRUE(v) << error;
  // Keys follow the same replacement rules as string values.
  EXPECT_TRUE(v->as_object().contains("\xEF\xBF\xBD"));
  EXPECT_TRUE(v->as_object().contains("k\xEF\xBF\xBD"));
}

TEST(JsonParseValue, DepthAndTrailingText) {
  std::string error;
  // Without an object around them, kMaxDepth arrays are allowed here, one more than inside the
  // object in the ReadMembers test.
  EXPECT_TRUE(ParseValue(Nested(kMaxDepth), error)) << error;
  EXPECT_EQ(ParseValue(Nested(kMaxDepth + 1), error), std::nullopt);
  EXPECT_EQ(error, "exceeded max depth");
  // Whitespace may follow the value, but a second value or a stray bracket may not.
  EXPECT_TRUE(ParseValue(" [1] \r\n\t", error));
  EXPECT_EQ(ParseValue("[1] ]", error), std::nullopt);
  EXPECT_EQ(error, "invalid character ']' after top-level value");
  EXPECT_EQ(ParseValue("1 2", error), std::nullopt);
  EXPECT_EQ(ParseValue("", error), std::nullopt);
  EXPECT_EQ(error, "unexpected end of JSON input");
}

TEST(JsonParseValue, ReadsBackWhatTheEncoderWrites) {
  const char* samples[] = {
      R"({"b":[1,1.5,-0,1e-7,1e21,0.1,5e-324,1.7976931348623157e308,9007199254740993],"a":{"y":true,"x":null}})",
      R"(["<>&\u2028\u2029\ud83d\ude00\u0001\"\\/ \ud800", "caf\u00e9", [], {}])",
      R"({"\u003ckey\u003e":{"":[[[{"z":-123456.789e10}]]]}})",
  };
  for (const char* s : samples) {
    std::string error;
    const auto v = ParseValue(s, error);
    ASSERT_TRUE(v) << s << ": " << error;
    // The comparison starts from the parsed value and not from the sample, whose spacing and
    // escapes need not survive.
    const std::string encoded = Serialize(*v);
    const auto back = ParseValue(encoded, error);
    ASSERT_TRUE(back) << encoded << ": " << error;
    EXPECT_EQ(*back, *v) << encoded;
    // Encoding the value that was read back must give the same bytes, so repeated round trips do
    // not drift.
    EXPECT_EQ(Serialize(*back), encoded);
  }
}

// ---- ReadString -----------------------------------------------------------

TEST(JsonReadString, StringsNullAndMismatches) {
  // Null is a success with an empty string, and only is_null tells it from a real "". Whitespace
  // around the value is skipped, and a type mismatch is reported only when the text is valid JSON.
  const struct {
    std::string_view raw;
    std::optional<std::string> want;
    bool is_null;
    std::string_view error;
  } cases[] = {
      {"\"abc\"", "abc", false, ""},
      {" \"\\u003c\\ud800\" ", "<\xEF\xBF\xBD", false, ""},
      {"\"a\xFF\"", "a\xEF\xBF\xBD", false, ""},
      {"null", "", true, ""},
      {"1", std::nullopt, false, "expected string, found number"},
      {"{\"a\":1}", std::nullopt, false, "expected string, found object"},
      {"[\"a\"]", std::nullopt, false, "expected string, found array"},
      {"false", std::nullopt, false, "expected string, found boolean"},
      {"[", std::nullopt, false, "unexpected end of JSON input"},
      {"\"x\" y", std::nullopt, false, "invalid character 'y' after top-level value"},
      {"\"x", std::nullopt, false, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Starts as true, so the rows that expect false prove that the flag is written, on failure as
    // well.
    bool is_null = true;
    std::string error;
    EXPECT_EQ(ReadString(c.raw, is_null, error), c.want) << c.raw;
    EXPECT_EQ(is_null, c.is_null) << c.raw;
    EXPECT_EQ(error, c.error) << c.raw;
  }
}

// ---- NameMatches ----------------------------------------------------------

TEST(JsonNameMatches, ExactOrAsciiCaseInsensitive) {
  // The letters É and é end in the bytes 89 and A9, which differ by 0x20 just as ASCII cases do,
  // so folding that bit in every byte would wrongly match them. Lengths must agree too: neither a
  // shorter name nor one with a trailing space matches.
  const struct {
    std::string_view member;
    std::string_view field;
    bool want;
  } cases[] = {
      {"event", "event", true},
      {"EVENT", "event", true},
      {"Channel_Data", "channel_data", true},
      {"even", "event", false},
      {"event ", "event", false},
      {"channel-data", "channel_data", false},
      {"[", "{", false},  // differ by 0x20 but are not letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NameMatches(c.member, c.field), c.want) << c.member << " / " << c.field;
}

}  // namespace
}  // namespace tarvic::json
