// What a channel reports of a join or a leave: the decisions the
// application turns into replies and webhooks, each taken exactly once.

#include "core/channel.hpp"
#include "core/connection.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace tarvic::core {
namespace {

std::string Presence(const std::string& user) { return R"({"user_id":")" + user + R"(","user_info":{"n":1}})"; }

// A scripted run of joins and leaves on one presence channel, each step with
// the outcome it must report.
TEST(ChannelOutcomes, EachDecisionIsReportedOnceWhereItHappens) {
  auto channel = NewChannel("presence-room");
  std::map<std::string, std::shared_ptr<Connection>> sockets;
  auto socket = [&](const std::string& id) -> std::shared_ptr<Connection>& {
    auto& c = sockets[id];
    if (!c) c = NewConnection(id, {}, nullptr, std::size_t{1} << 20);
    return c;
  };

  struct Join {
    std::string socket, user;
    bool occupied, userAdded, userReplaced;
  };
  for (const Join& step : {
           Join{"1.1", "ann", true, true, false},    // the first subscription
           Join{"1.2", "ann", false, false, false},  // ann's second socket
           Join{"1.3", "bob", false, true, false},
           Join{"1.3", "bob", false, false, false},  // bob again on the same socket
           Join{"1.3", "cy", false, true, true},     // that socket now as cy: bob's last socket goes
       }) {
    SCOPED_TRACE(step.socket + " as " + step.user);
    Joined joined = channel->Subscribe(socket(step.socket), Presence(step.user));
    ASSERT_EQ(joined.error, "");
    EXPECT_FALSE(joined.retry);
    EXPECT_EQ(joined.occupied, step.occupied);
    EXPECT_EQ(joined.userAdded, step.userAdded);
    EXPECT_EQ(joined.userReplaced, step.userReplaced);
    if (step.userReplaced) {
      EXPECT_EQ(joined.replaced.ID(), "bob");
    }
    EXPECT_EQ(joined.subscription.ID(), step.user);
    ASSERT_TRUE(joined.reply);
  }
  EXPECT_EQ(channel->TotalUsers(), 2u);  // ann and cy

  struct Leave {
    std::string socket;
    bool found, userRemoved, vacated;
  };
  for (const Leave& step : {
           Leave{"1.1", true, false, false},  // ann keeps 1.2
           Leave{"1.1", false, false, false},  // not subscribed any more
           Leave{"1.2", true, true, false},
           Leave{"1.3", true, true, true},  // the last subscription
       }) {
    SCOPED_TRACE(step.socket);
    Left left = channel->Unsubscribe(*socket(step.socket));
    EXPECT_EQ(left.found, step.found);
    EXPECT_EQ(left.userRemoved, step.userRemoved);
    EXPECT_EQ(left.vacated, step.vacated);
  }
  EXPECT_TRUE(channel->Removed());
  // A removed channel sends a join back to its application.
  EXPECT_TRUE(channel->Subscribe(socket("1.4"), Presence("dee")).retry);
}

// Presence channel data that does not decode stores nothing and decides
// nothing.
TEST(ChannelOutcomes, ARefusedJoinLeavesNoTrace) {
  auto channel = NewChannel("presence-room");
  auto c = NewConnection("1.1", {}, nullptr, std::size_t{1} << 20);
  Joined joined = channel->Subscribe(c, "{not json");
  EXPECT_NE(joined.error, "");
  EXPECT_FALSE(joined.occupied || joined.userAdded || joined.reply);
  EXPECT_EQ(channel->TotalSubscriptions(), 0u);
  EXPECT_TRUE(c->JoinedChannels().empty());
}

}  // namespace
}  // namespace tarvic::core
