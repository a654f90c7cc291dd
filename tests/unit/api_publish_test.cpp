/*
 * Checks how the bodies of publish requests are read and refused, and how the counts asked for
 * with info are written. ReadEvent and ReadBatch return an empty optional on success and fill the
 * output argument, or return a Refusal with a status and a reason; Outcome flattens that to one
 * string so that tables can list accepted and refused bodies side by side. Item and Batch assemble
 * batch bodies from member text, which lets a case break one item and leave its neighbours valid.
 * The info tests go through ReadInfo and WriteAttributes directly, without a body.
 */
#include "api/publish.hpp"

#include <gtest/gtest.h>

namespace tarvic::api {
namespace {

// The name limit handed to both readers. The tables spell 200 out in their names and expected
// reasons, so they have to change together with it.
constexpr std::size_t kNameBytes = 200;

// A refusal as "STATUS reason", or "ok".
std::string Outcome(const std::optional<Refusal>& refused) {
  // An optional that holds a value is a failure here, which is why the tests below use
  // ASSERT_FALSE for a body that must be accepted.
  return refused ? std::to_string(refused->status) + " " + refused->reason : "ok";
}

std::string Item(const std::string& members) { return "{" + members + "}"; }
// The members of a valid item without its braces, so that a case can append one more member,
// starting with a comma, before Item closes it.
const std::string kGood = R"("channel":"c","name":"e","data":"\"x\"")";

// Joins the items as they are, without checking them, so a case can pass "null" or "[]" as an
// item. No items give {"batch":[]}, which is a valid batch.
std::string Batch(const std::vector<std::string>& items) {
  std::string out = R"({"batch":[)";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    out += item;
  }
  return out + "]}";
}

TEST(Publish, SingleEventLimits) {
  // The limit counts the raw JSON text of data, quotes included. The case with big.substr(1) is
  // one byte shorter, lands exactly on kMaxDataBytes and passes.
  const std::string big(kMaxDataBytes - 1, 'x');  // with its quotes, one byte over
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  // Copied before the closing bracket is added: hundred ends up with c0 to c99, hundredOne with
  // c100 as well, one on each side of the channel limit.
  std::string hundredOne = hundred + ",\"c100\"]";
  hundred += "]";
  // Event names are limited in characters, not bytes: this one passes at 202 bytes, and one more
  // "n" makes 201 characters and is refused. Channel names are counted in bytes.
  const std::string name200 = std::string(198, 'n') + "\xC3\xA9\xC3\xA9";  // 202 bytes, 200 characters
  // A single event may leave out data and may have an empty channel list, both accepted. A null in
  // the list is refused as an invalid name, not as a malformed body. A socket_id has to be digits,
  // one dot and digits. An encrypted channel is fine alone but not beside another channel, even a
  // plain one.
  struct Case {
    std::string body, outcome;
  } cases[] = {
      {R"({"name":"e","channels":["a","b"],"data":"\"x\""})", "ok"},
      {R"({"name":"e","channel":"a"})", "ok"},
      {R"({"name":"e","channels":[]})", "ok"},
      {R"({"name":5,"channel":"a"})", "400 Bad request"},
      {R"({"name":"e","info":1,"channel":"a"})", "400 Bad request"},
      {"not json", "400 Bad request"},
      {R"({"name":"e","channel":"a","data":")" + big + "\"}", "413 Request too large."},
      {R"({"name":"e","channel":"a","data":")" + big.substr(1) + "\"}", "ok"},
      {R"({"name":"e","channels":)" + hundred + "}", "ok"},
      {R"({"name":"e","channels":)" + hundredOne + "}", "400 Too many channels (max 100)"},
      {R"({"name":")" + name200 + R"(","channel":"a"})", "ok"},
      {R"({"name":")" + name200 + R"(n","channel":"a"})", "400 Event name too long (max 200 characters)"},
      {R"({"name":"e","channel":")" + std::string(200, 'c') + "\"}", "ok"},
      {R"({"name":"e","channel":")" + std::string(201, 'c') + "\"}", "400 Channel name too long (max 200 bytes)"},
      {R"({"name":"e","channel":"a b"})", "400 Invalid channel name"},
      {R"({"name":"e","channels":["a",null]})", "400 Invalid channel name"},
      {R"({"name":"e","channel":"a","socket_id":"12.34"})", "ok"},
      {R"({"name":"e","channel":"a","socket_id":"12."})", "400 Invalid socket_id"},
      {R"({"name":"e","channel":"a","socket_id":"1.2.3"})", "400 Invalid socket_id"},
      {R"({"name":"e","channel":"a","socket_id":"x.1"})", "400 Invalid socket_id"},
      {R"({"name":"e","channel":"private-encrypted-a"})", "ok"},
      {R"({"name":"e","channels":["private-encrypted-a","b"]})",
       "400 You cannot trigger to multiple channels when using encrypted channels"},
  };
  for (const auto& c : cases) {
    // A new Publication for each case, so nothing read from one body can show up in the next.
    Publication out;
    EXPECT_EQ(Outcome(ReadEvent(c.body, kNameBytes, out)), c.outcome) << c.body.substr(0, 120);
  }
}

// Member names match in any case, as "Name" shows. A lone channel ends up in the same list as
// channels, so later code has one place to look.
TEST(Publish, SingleEventFields) {
  Publication out;
  ASSERT_FALSE(ReadEvent(R"({"Name":"e","channel":"a","data": {"b" : 1 },"socket_id":"1.2","info":"user_count"})",
                         kNameBytes, out));
  EXPECT_EQ(out.name, "e");
  EXPECT_EQ(out.data, R"({"b" : 1 })") << "data goes out as written";
  EXPECT_EQ(out.channels, std::vector<std::string>{"a"});
  EXPECT_EQ(out.socketID, "1.2");
  EXPECT_TRUE(out.info.asked && out.info.userCount && !out.info.subscriptionCount);
  Publication both;
  ASSERT_FALSE(ReadEvent(R"({"name":"e","channels":["x"],"channel":"a"})", kNameBytes, both));
  EXPECT_EQ(both.channels, std::vector<std::string>{"x"}) << "channels wins over channel";
}

// A refusal caused by one item starts with its index, counted from zero, and keeps its status, as
// in "413 batch[1]: Request too large.". Faults of the batch as a whole, such as too many items, a
// batch that isn't an array or a body cut short, carry no index. Items are stricter than single
// events: channel, name and data are required, a null data counts as missing, and a channels list
// doesn't stand in for channel.
TEST(Publish, BatchChecks) {
  const std::string tooBig = std::string(kMaxDataBytes - 1, 'x');
  // Ten items are the most a batch may hold; the items are valid, so the eleventh can be refused
  // for the count alone.
  const std::vector<std::string> ten(10, Item(kGood)), eleven(11, Item(kGood));
  struct Case {
    std::string body, outcome;
  } cases[] = {
      {Batch({}), "ok"},
      {Batch(ten), "ok"},
      {Batch(eleven), "400 Batch too large (max 10)"},
      {R"({"batch":{}})", "400 Bad request"},
      {R"({"events":[]})", "400 Bad request"},
      {R"({"batch":[{"name":"e"})", "400 Bad request"},
      {Batch({Item(kGood), "[]"}), "400 batch[1]: Bad request"},
      {Batch({Item(kGood), "null"}), "400 batch[1]: Bad request"},
      {Batch({Item(R"("name":"e","data":"1")")}), "400 batch[0]: Missing channel"},
      {Batch({Item(R"("name":"e","channels":["c"],"data":"1")")}), "400 batch[0]: Missing channel"},
      {Batch({Item(kGood), Item(R"("channel":"c","data":"1")")}), "400 batch[1]: Missing name"},
      {Batch({Item(R"("channel":"c","name":"e")")}), "400 batch[0]: Missing data"},
      {Batch({Item(R"("channel":"c","name":"e","data":null)")}), "400 batch[0]: Missing data"},
      {Batch({Item(kGood), Item(kGood), Item(R"("channel":"a:b","name":"e","data":"1")")}),
       "400 batch[2]: Invalid channel name"},
      {Batch({Item(R"("channel":")" + std::string(201, 'c') + R"(","name":"e","data":"1")")}),
       "400 batch[0]: Channel name too long (max 200 bytes)"},
      {Batch({Item(R"("channel":"c","name":")" + std::string(201, 'n') + R"(","data":"1")")}),
       "400 batch[0]: Event name too long (max 200 characters)"},
      {Batch({Item(kGood), Item(R"("channel":"c","name":"e","data":")" + tooBig + "\"")}),
       "413 batch[1]: Request too large."},
      {Batch({Item(kGood + R"(,"socket_id":"abc")")}), "400 batch[0]: Invalid socket_id"},
      {Batch({Item(kGood + R"(,"info":["user_count"])")}), "400 batch[0]: Bad request"},
  };
  for (const auto& c : cases) {
    std::vector<Publication> out;
    EXPECT_EQ(Outcome(ReadBatch(c.body, kNameBytes, out)), c.outcome) << c.body.substr(0, 120);
  }
}

// Items are split on their own commas only: commas, brackets and escaped
// quotes inside strings and nested values stay in the item that holds them.
TEST(Publish, BatchItemsKeepTheirText) {
  // The first item has ",]" in its name and an escaped quote followed by "]}," inside its data, so
  // a splitter that loses track of strings or depth would cut it there. White space around the
  // brackets and between the items is allowed.
  std::vector<Publication> out;
  ASSERT_FALSE(ReadBatch(R"( {"batch": [ {"channel":"a","name":"e,]","data":{"x":[1,{"y":"\"]},"}]}} ,
                          {"channel":"presence-b","name":"f","data":"2","socket_id":"3.4","info":"user_count,x"} ] } )",
                         kNameBytes, out));
  // Stops the test on a wrong count, since the lines below index both items.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "e,]");
  EXPECT_EQ(out[0].data, R"({"x":[1,{"y":"\"]},"}]})");
  EXPECT_EQ(out[0].channels, std::vector<std::string>{"a"});
  EXPECT_FALSE(out[0].info.asked);
  EXPECT_EQ(out[1].channels, std::vector<std::string>{"presence-b"});
  EXPECT_EQ(out[1].data, R"("2")");
  EXPECT_EQ(out[1].socketID, "3.4");
  EXPECT_TRUE(out[1].info.asked && out[1].info.userCount && !out[1].info.subscriptionCount);
}

// The answer has a fixed order, user_count first, whatever order was asked. user_count is written
// for presence channels and left out for others, so "user_count" on "private-a" gives "{}". Names
// are compared exactly: unknown ones are skipped, and "user_count " with its trailing space counts
// as unknown.
TEST(Publish, InfoAndItsAnswer) {
  struct Case {
    const char* info;
    const char* channel;
    const char* answer;
  } cases[] = {
      {"user_count,subscription_count", "presence-a", R"({"user_count":2,"subscription_count":3})"},
      {"subscription_count,user_count", "presence-a", R"({"user_count":2,"subscription_count":3})"},
      {"user_count", "presence-a", R"({"user_count":2})"},
      {"user_count,subscription_count", "a", R"({"subscription_count":3})"},
      {"user_count", "private-a", "{}"},
      {"occupied,bogus", "a", "{}"},
      {"user_count ", "presence-a", "{}"},
  };
  const auto text = [](std::string_view channel, const Attributes& info, const app::ChannelCounts& counts) {
    json::Writer w;
    WriteAttributes(w, channel, info, counts);
    return w.Take();
  };
  for (const auto& c : cases) {
    Attributes info = ReadInfo(c.info);
    // asked records that info wasn't empty, not that a name in it was recognised, so it holds for
    // "occupied,bogus" too.
    EXPECT_TRUE(info.asked);
    EXPECT_EQ(text(c.channel, info, {.subscriptions = 3, .users = 2}), c.answer) << c.info;
  }
  EXPECT_FALSE(ReadInfo("").asked);
  // Default counts are zero. A zero must be written, because a missing member means that the count
  // wasn't asked for or doesn't apply to the channel.
  EXPECT_EQ(text("presence-a", ReadInfo("user_count,subscription_count"), {}),
            R"({"user_count":0,"subscription_count":0})")
      << "zero counts are written";
}

}  // namespace
}  // namespace tarvic::api
