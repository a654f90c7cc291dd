/*
 * Checks the canonical query text, the reading of JSON bodies and the plain-text error answers by
 * calling the helpers directly, with no routing or event loop.
 */
#include "api/handlers.hpp"
#include "json/decode.hpp"

#include <gtest/gtest.h>

namespace tarvic::api {
namespace {

// Keys are put in lower case and sorted, then looked up by that spelling, so "Foo=1" loses its
// value and "Foo=1&foo=2" gives foo's value twice.
TEST(Api, CanonicalQueryText) {
  struct Case {
    const char* query;
    const char* canonical;
  } cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"Foo=1", "foo="},
      {"Foo=1&foo=2", "foo=2&foo=2"},
      {"a=1&a=2", "a=1"},
      {"x=%zz&a=b%20c", "a=b c"},
      {"q=a+b&empty=&bare", "bare=&empty=&q=a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepareQueryString(net::ParseQuery(c.query)), c.canonical) << c.query;
}

// Text after the first value is accepted by ReadFirstMembers and refused by ReadMembers; a body
// without a complete value fails.
TEST(Api, BodiesAreReadUpToTheirFirstValue) {
  std::vector<json::Member> members;
  std::string error;
  EXPECT_TRUE(json::ReadFirstMembers(R"({"name":"e"} trailing {)", members, error));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].raw, R"("e")");
  EXPECT_FALSE(json::ReadFirstMembers(R"({"name":)", members, error));
  EXPECT_FALSE(json::ReadFirstMembers("", members, error));
  EXPECT_FALSE(json::ReadMembers(R"({"name":"e"} trailing)", members, error));
}

// The line feed is added by ErrorAnswer, so callers pass the reason without one.
TEST(Api, ErrorAnswersArePlainTextEndingInALineFeed) {
  net::Response r = ErrorAnswer(403, "Application disabled");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "Application disabled\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace tarvic::api
