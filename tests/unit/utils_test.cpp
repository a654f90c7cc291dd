/*
 * Checks the helpers for signing, random ids, trimming and name prefixes, and the query parser,
 * against fixed answers; random results are checked only for form, range and difference.
 */
#include "http/query.hpp"
#include "utils/random.hpp"
#include "utils/utils.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tarvic {
namespace {

TEST(Utils, HashMACIsLowercaseHexHmacSha256) {
  // RFC 4231 test case 2.
  EXPECT_EQ(utils::HashMAC("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(utils::ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(utils::ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(utils::ConstantTimeEquals("abc", "abcd"));
}

TEST(Utils, HashMACUnderOneKeyAfterAnotherAndAgain) {
  // RFC 4231 test cases 1 and 2, in turns: a thread's context keeps the last
  // key, which must never sign under the next one.
  const std::string key1(20, '\x0b');
  const std::string mac1 = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";
  const std::string mac2 = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  // The second call in each pair reuses the key just set, and the second round returns to key1
  // after "Jefe", so both reuse and replacement are exercised.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(utils::HashMAC("Hi There", key1), mac1);
    EXPECT_EQ(utils::HashMAC("Hi There", key1), mac1);
    EXPECT_EQ(utils::HashMAC("what do ya want for nothing?", "Jefe"), mac2);
    EXPECT_EQ(utils::HashMAC("what do ya want for nothing?", "Jefe"), mac2);
  }
  EXPECT_NE(utils::HashMAC("what do ya want for nothing?", "Jef"), mac2) << "a key that is a prefix of the last";
}

TEST(Utils, SessionIDsAreTwoDecimalNumbers) {
  std::string first = utils::GenerateSessionID();
  // Neither number may have a leading zero, though zero itself is allowed: "0.17" matches, "01.5"
  // does not.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"((0|[1-9]\d*)\.(0|[1-9]\d*))"))) << first;
  EXPECT_NE(first, utils::GenerateSessionID());
  for (int i = 0; i < 1000; ++i) {
    std::int32_t draw = utils::RandomInt31n(3);
    ASSERT_TRUE(draw >= 0 && draw < 3) << draw;
  }
}

TEST(Utils, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(utils::TrimSpace(" \t7\n "), "7");
  EXPECT_EQ(utils::TrimSpace("\u00a0\u20037\u3000"), "7");
  EXPECT_EQ(utils::TrimSpace("\u2028"), "");
  EXPECT_EQ(utils::TrimSpace("a b"), "a b");
  // The inner spaces stay because the 0xff at each end stops the trimming.
  EXPECT_EQ(utils::TrimSpace("\xff 7 \xff"), "\xff 7 \xff") << "invalid bytes are not white space";
}

TEST(Utils, KindsAreDecidedByTheName) {
  EXPECT_TRUE(utils::IsPresenceChannel("presence-"));
  EXPECT_TRUE(utils::IsPrivateChannel("private-"));
  EXPECT_FALSE(utils::IsPrivateChannel("Private-a"));
  EXPECT_TRUE(utils::IsClientEvent("client-"));
  EXPECT_FALSE(utils::IsClientEvent("pusher:client-x"));
}

TEST(Query, FormValuesDropBadPairsOneByOne) {
  // Of eight pieces between the ampersands, the empty one, the bad escape and the one with a
  // semicolon are dropped, which leaves five. Both "a" pairs stay, and FirstValue picks the
  // earlier. An escaped %2B gives a plus sign, while a bare plus gives a space.
  auto pairs = http::ParseQuery("protocol=%2B7&a=1+2&&bad=%zz&semi=1;2&a=3&empty=&novalue");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(http::FirstValue(pairs, "protocol"), "+7");
  EXPECT_EQ(http::FirstValue(pairs, "a"), "1 2");
  EXPECT_EQ(http::FirstValue(pairs, "empty"), "");
  EXPECT_EQ(http::FirstValue(pairs, "novalue"), "");
  EXPECT_EQ(http::FirstValue(pairs, "bad"), std::nullopt);
  EXPECT_EQ(http::FirstValue(pairs, "semi"), std::nullopt);
}

}  // namespace
}  // namespace tarvic
