// The bounds of a presence channel's members: a join past them is refused
// with its text and leaves the channel as it was.

#include "core/channel.hpp"
#include "core/connection.hpp"
#include "core/wake_queue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace tarvic::core {
namespace {

std::string Presence(const std::string& user, const std::string& info = "{\"n\":1}") {
  return R"({"user_id":")" + user + R"(","user_info":)" + info + "}";
}

class ChannelLimitsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Connection>& Socket(const std::string& id) {
    auto& c = sockets_[id];
    if (!c) c = NewConnection(id, {}, nullptr, std::size_t{1} << 20);
    return c;
  }
  // What the socket's join answers: "" when it joined, else the refusal.
  std::string Join(const std::string& socket, const std::string& user, const MemberLimits& limits) {
    Joined joined = channel_->Subscribe(Socket(socket), Presence(user), MemberNews::byChannel, limits);
    EXPECT_EQ(joined.error, "");
    if (joined.refused.empty()) {
      EXPECT_TRUE(joined.reply);
    }
    return joined.refused;
  }

  std::shared_ptr<Channel> channel_ = NewChannel("presence-room");
  std::map<std::string, std::shared_ptr<Connection>> sockets_;
};

TEST_F(ChannelLimitsTest, TheMemberLimitRefusesANewUserOnlyAndChangesNothing) {
  const MemberLimits two{.maxMembers = 2};
  const std::string full = "Presence channel member limit (2) reached";
  struct Step {
    std::string socket, user, refused;
  };
  for (const Step& step : {
           Step{"1.1", "ann", ""},
           Step{"1.2", "bob", ""},
           Step{"1.3", "cy", full},   // a third user
           Step{"1.3", "ann", ""},    // another socket of a member
           Step{"1.2", "ann", ""},    // bob's last socket, now ann's: bob leaves
           Step{"1.4", "cy", ""},     // so there is room again
           Step{"1.4", "dee", ""},    // cy's last socket as dee: room, as cy leaves
           Step{"1.3", "eve", full},  // one of ann's sockets as eve: ann stays
       }) {
    SCOPED_TRACE(step.socket + " as " + step.user);
    EXPECT_EQ(Join(step.socket, step.user, two), step.refused);
  }
  EXPECT_EQ(channel_->TotalUsers(), 2u);
  EXPECT_EQ(channel_->Find("1.3")->ID(), "ann");  // the refused socket is still in as before
}

TEST_F(ChannelLimitsTest, ARefusedJoinLeavesNoTraceAndAnEarlierMembershipStands) {
  const MemberLimits one{.maxMembers = 1};
  ASSERT_EQ(Join("1.1", "ann", one), "");
  EXPECT_NE(Join("1.2", "bob", one), "");
  EXPECT_EQ(channel_->TotalSubscriptions(), 1u);
  EXPECT_FALSE(channel_->Find("1.2"));
  EXPECT_FALSE(Socket("1.2")->HasJoined("presence-room"));
  EXPECT_EQ(channel_->UserIDs(), std::vector<std::string>{"ann"});
  // The member list counts exactly the users in it.
  EXPECT_NE(std::string(*channel_->SubscriptionSucceeded()).find(R"(\"count\":1)"), std::string::npos);
  // No limit: anyone joins.
  EXPECT_EQ(Join("1.3", "cy", {}), "");
}

TEST_F(ChannelLimitsTest, UserInfoIsMeasuredAsEncoded) {
  const MemberLimits eight{.maxUserInfoBytes = 8};
  struct Case {
    std::string info;
    bool refused;
  } cases[] = {
      {"{\"a\":1}", false},       // 7 bytes
      {"{ \"a\" : 12 }", false},  // white space does not count: {"a":12} is 8
      {"{\"a\":123}", true},      // 9 bytes
      {"\"\\u0041bcdef\"", false},  // "Abcdef" as encoded: 8 bytes
  };
  int socket = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    const std::string id = "2." + std::to_string(++socket);
    Joined joined = channel_->Subscribe(Socket(id), Presence("u" + id, c.info), MemberNews::byChannel, eight);
    EXPECT_EQ(joined.refused, c.refused ? "Presence user info over the limit of 8 bytes" : "");
    EXPECT_EQ(channel_->Find(id).has_value(), !c.refused);
  }
}

}  // namespace
}  // namespace tarvic::core
