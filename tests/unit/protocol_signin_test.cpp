// User authentication without sockets: the pusher:signin body and its user
// data, the frames sent back, and a node's registry of signed-in sockets.

#include "app/users.hpp"
#include "protocol/signin.hpp"

#include <gtest/gtest.h>

namespace tarvic {
namespace {

// EXPECT is used because an ASSERT cannot stand in a function that returns a value. After a failed
// read the test goes on with the envelope as it is.
protocol::Envelope EnvelopeOf(const std::string& text) {
  protocol::Envelope envelope;
  std::string error;
  EXPECT_TRUE(protocol::Decode(text, envelope, error)) << error;
  return envelope;
}

// Data may come in either form, but user_data has to be a string in both, and neither it nor auth
// may be missing.
TEST(Signin, DataIsAnObjectOrAStringHoldingOne) {
  struct Case {
    std::string message;
    bool ok;
  };
  // Escaped for one level of string, this decodes to {"id":"1"}. The second case nests it one
  // level deeper, so there each inner quote needs three backslashes.
  const std::string ud = R"({\"id\":\"1\"})";
  const Case cases[] = {
      {R"({"event":"pusher:signin","data":{"auth":"k:s","user_data":")" + ud + R"("}})", true},
      {R"({"event":"pusher:signin","data":"{\"auth\":\"k:s\",\"user_data\":\"{\\\"id\\\":\\\"1\\\"}\"}"})", true},
      {R"({"event":"pusher:signin","data":{"auth":"k:s"}})", false},
      {R"({"event":"pusher:signin","data":{"auth":"k:s","user_data":{"id":"1"}}})", false},
      {R"({"event":"pusher:signin","data":{"auth":null,"user_data":"{}"}})", false},
      {R"({"event":"pusher:signin","data":"not json"})", false},
      {R"({"event":"pusher:signin"})", false},
  };
  for (const auto& c : cases) {
    protocol::Signin signin;
    std::string error;
    // Every message here is a well-formed envelope, even those with no data or with text that is
    // not JSON, so each refusal comes from the signin body.
    EXPECT_EQ(protocol::Decode(EnvelopeOf(c.message), signin, error), c.ok) << c.message;
    if (c.ok) {
      EXPECT_EQ(signin.Auth, "k:s");
      EXPECT_EQ(signin.UserData, R"({"id":"1"})");
    } else {
      // rfind with position 0 looks only at the start of the text, so this checks the beginning of
      // the error and leaves the rest open.
      EXPECT_EQ(error.rfind("Invalid format", 0), 0u) << error;
    }
  }
}

// An ID has to be a string that is not empty, has no space and is at most 128 long. One wrong
// entry type spoils the whole watchlist, whereas a string that is no valid ID is merely skipped.
TEST(Signin, UserDataNeedsAValidIDAndKeepsTheFirstHundredWatchedIDs) {
  const char* refused[] = {R"([])",
                           R"({})",
                           R"({"id":""})",
                           R"({"id":1})",
                           R"({"id":"a b"})",
                           R"({"id":"1","user_info":[]})",
                           R"({"id":"1","watchlist":"2"})",
                           R"({"id":"1","watchlist":["2",3]})",
                           "not json"};
  for (const char* text : refused) {
    protocol::UserData data;
    std::string error;
    EXPECT_FALSE(protocol::DecodeUserData(text, data, error)) << text;
    EXPECT_EQ(error.rfind("Invalid user_data", 0), 0u) << error;
  }
  protocol::UserData longest;
  std::string error;
  EXPECT_TRUE(protocol::DecodeUserData("{\"id\":\"" + std::string(128, 'x') + "\"}", longest, error));
  EXPECT_FALSE(protocol::DecodeUserData("{\"id\":\"" + std::string(129, 'x') + "\"}", longest, error));

  // Repeats and IDs that could never sign in are left out before counting.
  std::string list = R"(["a","a","no way"])";
  // Each entry goes in just ahead of the closing bracket, so the list stays valid JSON and ends
  // with u0 to u99 in order.
  for (int i = 0; i < 100; ++i) list.insert(list.size() - 1, ",\"u" + std::to_string(i) + "\"");
  protocol::UserData data;
  ASSERT_TRUE(protocol::DecodeUserData(R"({"id":"me","user_info":{ "b" : 1 },"watchlist":)" + list + "}", data, error))
      << error;
  EXPECT_EQ(data.id, "me");
  // The user info is written out again without its spaces, unlike the data of a raw client event.
  EXPECT_EQ(data.info, R"({"b":1})");
  // One "a" and u0 to u99 make 101 usable IDs. The first 100 are kept, so u98 is the last of them,
  // u99 is dropped and watchlistCut is set.
  ASSERT_EQ(data.watchlist.size(), 100u);
  EXPECT_EQ(data.watchlist.front(), "a");
  EXPECT_EQ(data.watchlist.back(), "u98");
  EXPECT_TRUE(data.watchlistCut);

  protocol::UserData plain;
  ASSERT_TRUE(protocol::DecodeUserData(R"({"id":"me","user_info":null,"watchlist":["x"]})", plain, error));
  // A null user_info is accepted and reads as empty, where a list was refused above.
  EXPECT_EQ(plain.info, "");
  EXPECT_FALSE(plain.watchlistCut);
}

TEST(Signin, FramesAreExact) {
  // The user data is a string inside an object that is itself sent as a string, hence the three
  // backslashes before each inner quote.
  EXPECT_EQ(protocol::EncodeSigninSuccess(R"({"id":"1"})"),
            R"({"event":"pusher:signin_success","data":"{\"user_data\":\"{\\\"id\\\":\\\"1\\\"}\"}"})"
            "\n");
  std::vector<std::string> ids{"7", "9"};
  EXPECT_EQ(protocol::EncodeWatchlistEvent("online", ids),
            R"({"event":"pusher_internal:watchlist_events","data":"{\"events\":[{\"name\":\"online\",\"user_ids\":[\"7\",\"9\"]}]}"})"
            "\n");
}

std::shared_ptr<core::Connection> Socket(const std::string& id) {
  return core::NewConnection(id, {}, nullptr, 1 << 20);
}

TEST(SignedInUsers, CountSocketsPerUserAndIndexWatchers) {
  app::Users users;
  auto a1 = Socket("1.1"), a2 = Socket("1.2"), w = Socket("2.1");
  // first is true only for the socket that brings a user online, so ann's second socket gets
  // false.
  EXPECT_TRUE(users.SignIn(a1, {"ann", "", {}}).first);
  EXPECT_FALSE(users.SignIn(a2, {"ann", "", {}}).first);
  EXPECT_TRUE(users.SignIn(w, {"w", "", {"ann", "bob"}}).first);
  // bob is watched but has no socket here, so he is not online.
  EXPECT_EQ(users.OnlineAmong({"ann", "bob", "w"}), (std::vector<std::string>{"ann", "w"}));
  ASSERT_EQ(users.WatchersOf("bob").size(), 1u);

  // Again as the same user: the watchlist is replaced; as another: refused.
  auto again = users.SignIn(w, {"w", "{}", {"ann"}});
  // A repeated sign-in is no first one, even though w has just this one socket.
  EXPECT_TRUE(again.again);
  EXPECT_FALSE(again.first);
  EXPECT_TRUE(users.WatchersOf("bob").empty());
  EXPECT_EQ(users.Find("2.1")->info, "{}");
  EXPECT_TRUE(users.SignIn(w, {"other", "", {}}).refused);
  // The refused attempt must leave the earlier sign-in as it was.
  EXPECT_EQ(users.Find("2.1")->id, "w");

  // ann still has 1.2, so last is false here and becomes true only when that socket leaves too.
  EXPECT_FALSE(users.SignOut("1.1").last);
  auto last = users.SignOut("1.2");
  EXPECT_TRUE(last.found && last.last);
  EXPECT_EQ(last.id, "ann");
  // Signing out a second time finds nothing, so a user cannot go offline twice.
  EXPECT_FALSE(users.SignOut("1.2").found);
  EXPECT_TRUE(users.SignOut("2.1").last);
  // Nothing stays behind for users nobody here is or watches.
  EXPECT_TRUE(users.WatchersOf("ann").empty());
  EXPECT_TRUE(users.Counts().empty());
}

}  // namespace
}  // namespace tarvic
