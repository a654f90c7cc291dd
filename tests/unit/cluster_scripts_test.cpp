// The cluster's decisions as Redis makes them: the scripts run against a
// redis-server of the test's own, as two or three nodes would call them,
// with a subscriber on the bus to see the member messages they publish.

#include "cluster/bus.hpp"
#include "cluster/scripts.hpp"
#include "io/redis.hpp"

#include "redis_server.hpp"
#include "run_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvic::cluster {
namespace {

namespace asio = boost::asio;
using io::RedisReply;
using namespace std::chrono_literals;

// A bus message as the test reads it: kind, app, channel, except, payload.
struct Heard {
  char kind;
  std::uint64_t sequence;
  std::string rest;  // "app channel except payload"
};

class ClusterScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto binary = test::FindRedisServer();
    if (!binary) GTEST_SKIP() << "redis-server is not installed (scripts/setup installs it): Redis tests skipped";
    ASSERT_TRUE(redis_.Start(*binary)) << "redis-server did not start";
    commands_ = std::make_unique<io::RedisConnection>(context_.get_executor());
    ASSERT_EQ(Run(commands_->Connect("127.0.0.1", redis_.port())), "");
    bus_ = std::make_unique<io::RedisConnection>(context_.get_executor());
    ASSERT_EQ(Run(bus_->Connect("127.0.0.1", redis_.port())), "");
    ASSERT_EQ(Run(bus_->Subscribe({"t:bus"},
                                  [this](std::string_view, std::string_view payload) {
                                    auto m = ParseBusMessage(payload);
                                    ASSERT_TRUE(m) << payload;
                                    heard_.push_back(Heard{static_cast<char>(m->kind), m->sequence,
                                                           std::string(m->app) + " " + std::string(m->channel) +
                                                               " " + std::string(m->except) + " " +
                                                               std::string(m->payload)});
                                  })),
              "");
  }

  template <typename T>
  T Run(asio::awaitable<T> task) {
    return test::RunTask(context_, std::move(task));
  }

  RedisReply Do(std::vector<std::string> argv) { return Run(commands_->Command(std::move(argv))); }

  // Runs a script as node `node` would, for application "app".
  RedisReply Eval(Script script, const std::string& node, std::vector<std::string> args) {
    std::vector<std::string> argv{"EVAL", std::string(ScriptText(script)), "0", "t", node, "app"};
    argv.insert(argv.end(), args.begin(), args.end());
    RedisReply reply = Do(std::move(argv));
    EXPECT_FALSE(reply.IsError()) << reply.text;
    return reply;
  }

  // The bus messages so far (after a PING round trip on the bus's own
  // order: every message published before it has been delivered).
  std::vector<Heard> Bus() {
    Do({"PUBLISH", "t:bus", "S1:0" + std::string("0:0:0:0:")});
    test::RunUntil(context_, [&] { return !heard_.empty() && heard_.back().sequence == 0 && heard_.back().kind == 'S'; });
    std::vector<Heard> out(heard_.begin(), heard_.end() - 1);
    heard_.clear();
    return out;
  }

  static std::vector<long long> Leading(const RedisReply& r, std::size_t n) {
    std::vector<long long> out;
    for (std::size_t i = 0; i < n && i < r.elements.size(); ++i) out.push_back(r.elements[i].integer);
    return out;
  }

  asio::io_context context_;
  test::RedisServer redis_;
  std::unique_ptr<io::RedisConnection> commands_;
  std::unique_ptr<io::RedisConnection> bus_;
  std::vector<Heard> heard_;
};

using Ints = std::vector<long long>;

TEST_F(ClusterScriptsTest, AChannelIsOccupiedOnceAndVacatedOnceForAllNodes) {
  EXPECT_EQ(Leading(Eval(Script::kJoin, "a", {"ch", "1.1", "0", "", "", ""}), 3), (Ints{1, 0, 0}));
  EXPECT_EQ(Leading(Eval(Script::kJoin, "b", {"ch", "2.1", "0", "", "", ""}), 3), (Ints{0, 0, 0}));
  // A second subscribe of the same socket counts once.
  EXPECT_EQ(Leading(Eval(Script::kJoin, "b", {"ch", "2.1", "0", "", "", ""}), 3), (Ints{0, 0, 0}));
  EXPECT_EQ(Leading(Eval(Script::kCounts, "c", {"ch"}), 2), (Ints{2, 0}));
  EXPECT_EQ(Leading(Eval(Script::kLeave, "a", {"ch", "1.1"}), 2), (Ints{0, 0}));
  EXPECT_EQ(Leading(Eval(Script::kLeave, "a", {"ch", "1.1"}), 2), (Ints{0, 0}));  // gone already
  EXPECT_EQ(Leading(Eval(Script::kLeave, "b", {"ch", "2.1"}), 2), (Ints{0, 1}));
  EXPECT_EQ(Leading(Eval(Script::kCounts, "c", {"ch"}), 2), (Ints{0, 0}));
  EXPECT_EQ(Eval(Script::kChannels, "c", {"0"}).elements.size(), 0u);
  EXPECT_TRUE(Bus().empty());  // nothing for the members of other channels
}

TEST_F(ClusterScriptsTest, APresenceUserIsOneMemberAcrossNodes) {
  // u1 on node a, then on node b: one member, announced once.
  RedisReply first = Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u1", "{\"n\":1}", "{\"user_id\":\"u1\"}"});
  EXPECT_EQ(Leading(first, 3), (Ints{1, 1, 0}));
  RedisReply second = Eval(Script::kJoin, "b", {"presence-x", "2.1", "1", "u1", "{\"n\":2}", "{\"user_id\":\"u1\"}"});
  EXPECT_EQ(Leading(second, 3), (Ints{0, 0, 0}));
  RedisReply third = Eval(Script::kJoin, "b", {"presence-x", "2.2", "1", "u2", "null", "{\"user_id\":\"u2\"}"});
  EXPECT_EQ(Leading(third, 3), (Ints{0, 1, 0}));
  // The list names each user once, with the info of its earliest socket.
  ASSERT_EQ(third.elements.size(), 12u);  // then the two held removals it took out, and last
                                          // the member limit's refusal: none
  EXPECT_EQ(third.elements.back().integer, 0);
  std::map<std::string, std::string> members;
  for (std::size_t i = 5; i + 3 < third.elements.size(); i += 2) members[third.elements[i].text] = third.elements[i + 1].text;
  EXPECT_EQ(members, (std::map<std::string, std::string>{{"u1", "{\"n\":1}"}, {"u2", "null"}}));
  EXPECT_EQ(Leading(Eval(Script::kCounts, "c", {"presence-x"}), 2), (Ints{3, 2}));

  // u1's earliest socket leaves: still a member; its last: removed.
  EXPECT_EQ(Leading(Eval(Script::kLeave, "a", {"presence-x", "1.1"}), 2), (Ints{0, 0}));
  RedisReply last = Eval(Script::kLeave, "b", {"presence-x", "2.1"});
  EXPECT_EQ(Leading(last, 2), (Ints{1, 0}));
  EXPECT_EQ(last.elements[2].text, "u1");

  // On the bus, in one increasing order: added u1, a join that told nobody,
  // added u2, removed u1. Each join's sequence is its place in that order.
  auto bus = Bus();
  ASSERT_EQ(bus.size(), 4u);
  EXPECT_EQ(bus[0].kind, 'A');
  EXPECT_EQ(bus[0].rest, "app presence-x 1.1 {\"user_id\":\"u1\"}");
  EXPECT_EQ(bus[1].kind, 'S');
  EXPECT_EQ(bus[2].kind, 'A');
  EXPECT_EQ(bus[2].rest, "app presence-x 2.2 {\"user_id\":\"u2\"}");
  EXPECT_EQ(bus[3].kind, 'R');
  EXPECT_EQ(bus[3].rest, "app presence-x  u1");
  EXPECT_EQ(bus[0].sequence, static_cast<std::uint64_t>(first.elements[4].integer));
  EXPECT_EQ(bus[1].sequence, static_cast<std::uint64_t>(second.elements[4].integer));
  EXPECT_EQ(bus[2].sequence, static_cast<std::uint64_t>(third.elements[4].integer));
  EXPECT_LT(bus[2].sequence, bus[3].sequence);
}

TEST_F(ClusterScriptsTest, ASocketJoiningAgainAsAnotherUserLeavesAsTheOld) {
  Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u1", "null", "{\"user_id\":\"u1\"}"});
  RedisReply again = Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u2", "null", "{\"user_id\":\"u2\"}"});
  EXPECT_EQ(Leading(again, 3), (Ints{0, 1, 1}));
  EXPECT_EQ(again.elements[3].text, "u1");
  EXPECT_EQ(Leading(Eval(Script::kCounts, "c", {"presence-x"}), 2), (Ints{1, 1}));
  auto bus = Bus();
  ASSERT_EQ(bus.size(), 3u);
  EXPECT_EQ(bus[1].kind, 'R');
  EXPECT_EQ(bus[1].rest, "app presence-x 1.1 u1");  // not to the socket itself
  EXPECT_EQ(bus[2].kind, 'A');
}

// The two values before the last of a join's reply: the held removals it
// took out.
static std::vector<long long> Returned(const RedisReply& r) {
  if (r.elements.size() < 3) return {};
  return {r.elements[r.elements.size() - 3].integer, r.elements[r.elements.size() - 2].integer};
}

TEST_F(ClusterScriptsTest, HeldRemovalsAreTakenOutByAReturnOnAnyNodeOrReleasedOnce) {
  // A presence user leaves on a with its removals held, and is back on b.
  Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u1", "null", "{}"});
  EXPECT_EQ(Leading(Eval(Script::kLeave, "a", {"presence-x", "1.1", "t1"}), 2), (Ints{1, 1}));
  RedisReply back = Eval(Script::kJoin, "b", {"presence-x", "2.1", "1", "u1", "null", "{}"});
  EXPECT_EQ(Leading(back, 3), (Ints{1, 1, 0}));  // members are told as ever
  EXPECT_EQ(Returned(back), (Ints{1, 1}));
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "1", "", "t1"}).integer, 0);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "0", "u1", "t1"}).integer, 0);

  // Left again, back, and left once more: only the last hold is released,
  // once.
  Eval(Script::kLeave, "b", {"presence-x", "2.1", "t2"});
  EXPECT_EQ(Returned(Eval(Script::kJoin, "a", {"presence-x", "1.2", "1", "u1", "null", "{}"})), (Ints{1, 1}));
  Eval(Script::kLeave, "a", {"presence-x", "1.2", "t3"});
  EXPECT_EQ(Eval(Script::kRelease, "b", {"presence-x", "0", "u1", "t2"}).integer, 0);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "0", "u1", "t3"}).integer, 1);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "1", "", "t3"}).integer, 1);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "1", "", "t3"}).integer, 0);

  // Another user's return leaves u2's removal held; the channel's is taken out.
  Eval(Script::kJoin, "a", {"presence-y", "1.1", "1", "u2", "null", "{}"});
  Eval(Script::kLeave, "a", {"presence-y", "1.1", "t4"});
  EXPECT_EQ(Returned(Eval(Script::kJoin, "b", {"presence-y", "2.1", "1", "u3", "null", "{}"})), (Ints{1, 0}));
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-y", "0", "u2", "t4"}).integer, 1);

  // A plain channel; and a leave without a token holds nothing.
  Eval(Script::kJoin, "a", {"ch", "1.1", "0", "", "", ""});
  Eval(Script::kLeave, "a", {"ch", "1.1", "t5"});
  const long long ttl = Do({"PTTL", "t:held-vacated:3:app:ch"}).integer;  // the keys go by themselves
  EXPECT_GT(ttl, 3000);
  EXPECT_LE(ttl, 13000);
  EXPECT_EQ(Returned(Eval(Script::kJoin, "b", {"ch", "2.1", "0", "", "", ""})), (Ints{1, 0}));
  Eval(Script::kLeave, "b", {"ch", "2.1", ""});
  RedisReply plain = Eval(Script::kJoin, "a", {"ch", "1.2", "0", "", "", ""});
  EXPECT_EQ(Leading(plain, 1), (Ints{1}));
  EXPECT_EQ(Returned(plain), (Ints{0, 0}));
}

TEST_F(ClusterScriptsTest, ANodeWritingItsStateAgainTakesOutTheHoldsOfWhatIsBack) {
  // b joined while cut off from Redis, where a's leave holds the removals.
  Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u1", "null", "{}"});
  Eval(Script::kLeave, "a", {"presence-x", "1.1", "t1"});
  RedisReply synced = Eval(Script::kSync, "b", {"presence-x", "1", "2.1", "u1", "null", "{}"});
  EXPECT_EQ(Leading(synced, 3), (Ints{0, 0, 0}));
  EXPECT_EQ(synced.elements.size(), 3u);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "0", "u1", "t1"}).integer, 0);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "1", "", "t1"}).integer, 0);
  // Nothing held: told as before.
  EXPECT_EQ(Leading(Eval(Script::kSync, "b", {"presence-y", "1", "2.1", "u2", "null", "{}"}), 3), (Ints{1, 0, 1}));
}

TEST_F(ClusterScriptsTest, AHoldThatRedisLostIsReleasedAndSent) {
  // Redis restarted empty during the hold: no return took it out, so the
  // removal still goes out; one that a return took out does not.
  Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u1", "null", "{}"});
  Eval(Script::kLeave, "a", {"presence-x", "1.1", "t1"});
  Do({"FLUSHALL"});
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "0", "u1", "t1"}).integer, 1);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "1", "", "t1"}).integer, 1);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-x", "1", "", "t1"}).integer, 0);  // once
  // Unless the channel is there again (another node wrote it back).
  Eval(Script::kJoin, "a", {"presence-y", "1.1", "1", "u1", "null", "{}"});
  Eval(Script::kLeave, "a", {"presence-y", "1.1", "t3"});
  Do({"FLUSHALL"});
  Eval(Script::kSync, "b", {"presence-y", "1", "2.1", "u1", "null", "{}"});
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-y", "0", "u1", "t3"}).integer, 0);
  EXPECT_EQ(Eval(Script::kRelease, "a", {"presence-y", "1", "", "t3"}).integer, 0);

  Eval(Script::kJoin, "a", {"ch", "1.1", "0", "", "", ""});
  Eval(Script::kLeave, "a", {"ch", "1.1", "t2"});
  EXPECT_EQ(Returned(Eval(Script::kJoin, "b", {"ch", "2.1", "0", "", "", ""})), (Ints{1, 0}));
  EXPECT_EQ(Eval(Script::kRelease, "a", {"ch", "1", "", "t2"}).integer, 0);
  EXPECT_GT(Do({"PTTL", "t:held-vacated:3:app:ch"}).integer, 3000);  // the mark goes by itself too
}

TEST_F(ClusterScriptsTest, TheMemberLimitCountsDistinctUsersOfEveryNode) {
  // Joins of presence-x under a limit of two users: {node, socket, user} -> refused.
  auto join = [&](const std::string& node, const std::string& socket, const std::string& user) {
    RedisReply r = Eval(Script::kJoin, node, {"presence-x", socket, "1", user, "null", "{}", "2"});
    return r.elements.empty() ? -1 : r.elements.back().integer;
  };
  EXPECT_EQ(join("a", "1.1", "u1"), 0);
  EXPECT_EQ(join("b", "2.1", "u2"), 0);
  Bus();
  EXPECT_EQ(join("a", "1.2", "u3"), 1);  // a third user, on any node
  EXPECT_EQ(join("b", "2.2", "u1"), 0);  // another socket of a member
  // A socket in as another user: room only when it was that user's last.
  EXPECT_EQ(join("a", "1.1", "u4"), 1);  // u1 keeps 2.2
  EXPECT_EQ(Leading(Eval(Script::kCounts, "c", {"presence-x"}), 2), (Ints{3, 2}));
  auto bus = Bus();
  ASSERT_EQ(bus.size(), 1u);  // the member's second socket told nobody; the refusals said nothing
  EXPECT_EQ(bus[0].kind, 'S');
  EXPECT_EQ(join("b", "2.1", "u4"), 0);  // u2's last socket: u2 leaves, u4 joins
  std::vector<std::string> users;
  for (const auto& e : Eval(Script::kUsers, "c", {"presence-x"}).elements) users.push_back(e.text);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"u1", "u4"}));
  // Without a limit ("0", or none given) nobody is refused.
  EXPECT_EQ(Eval(Script::kJoin, "a", {"presence-x", "1.3", "1", "u5", "null", "{}", "0"}).elements.back().integer, 0);
  EXPECT_EQ(Eval(Script::kJoin, "a", {"presence-x", "1.4", "1", "u6", "null", "{}"}).elements.back().integer, 0);
}

TEST_F(ClusterScriptsTest, ADeadNodesSocketsAreTakenOutOnce) {
  Do({"SET", "t:heartbeat:b", "1"});  // b lives; a's key has expired
  Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u1", "null", "{}"});
  Eval(Script::kJoin, "b", {"presence-x", "2.1", "1", "u2", "null", "{}"});
  Eval(Script::kJoin, "a", {"presence-x", "1.2", "1", "u2", "null", "{}"});
  Eval(Script::kJoin, "a", {"only-a", "1.1", "0", "", "", ""});
  Eval(Script::kJoin, "b", {"only-b", "2.1", "0", "", "", ""});
  Bus();

  // The live node is left alone, whoever asks.
  EXPECT_EQ(Eval(Script::kRemoveNode, "c", {"b", "100", "0"}).elements.size(), 1u);

  RedisReply removed = Eval(Script::kRemoveNode, "c", {"a", "1", "0"});  // one channel per run
  RedisReply rest = Eval(Script::kRemoveNode, "b", {"a", "1", "0"});
  std::vector<std::string> changes;
  for (const RedisReply* r : {&removed, &rest}) {
    for (std::size_t i = 1; i + 3 < r->elements.size(); i += 4) {
      changes.push_back(r->elements[i + 1].text + " " + r->elements[i + 2].text + " " +
                        std::to_string(r->elements[i + 3].integer));
    }
  }
  EXPECT_EQ(removed.elements[0].integer, 1);  // more to do
  EXPECT_EQ(rest.elements[0].integer, 0);
  std::sort(changes.begin(), changes.end());
  // u1 left with a; u2 stays through b's socket; only-a is vacated.
  EXPECT_EQ(changes, (std::vector<std::string>{"only-a  1", "presence-x u1 0"}));
  // Done once: another survivor finds nothing.
  EXPECT_EQ(Eval(Script::kRemoveNode, "b", {"a", "100", "0"}).elements.size(), 1u);
  EXPECT_EQ(Leading(Eval(Script::kCounts, "c", {"presence-x"}), 2), (Ints{1, 1}));
  EXPECT_EQ(Do({"SISMEMBER", "t:nodes", "a"}).integer, 0);
  auto bus = Bus();
  ASSERT_EQ(bus.size(), 1u);
  EXPECT_EQ(bus[0].rest, "app presence-x  u1");
}

TEST_F(ClusterScriptsTest, WritingANodesStateAgainMakesItExactlyWhatTheNodeHas) {
  Eval(Script::kJoin, "a", {"presence-x", "1.1", "1", "u1", "null", "{}"});
  Eval(Script::kJoin, "a", {"presence-x", "1.2", "1", "u2", "null", "{}"});
  Eval(Script::kJoin, "b", {"presence-x", "2.1", "1", "u3", "null", "{}"});
  Bus();
  // Node a now has 1.2 (u2) and 1.3 (u4); b's socket is not a's to touch.
  RedisReply synced = Eval(Script::kSync, "a",
                           {"presence-x", "1", "1.2", "u2", "null", "{\"user_id\":\"u2\"}", "1.3", "u4", "{}",
                            "{\"user_id\":\"u4\"}"});
  ASSERT_GE(synced.elements.size(), 5u);
  EXPECT_EQ(Leading(synced, 3), (Ints{0, 0, 1}));
  EXPECT_EQ(synced.elements[3].text, "u4");  // added
  EXPECT_EQ(synced.elements[4].text, "u1");  // removed
  RedisReply users = Eval(Script::kUsers, "c", {"presence-x"});
  std::vector<std::string> ids;
  for (auto& e : users.elements) ids.push_back(e.text);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"u2", "u3", "u4"}));

  // Into a Redis that lost everything: the channel is occupied again.
  Do({"FLUSHALL"});
  EXPECT_EQ(Leading(Eval(Script::kSync, "a", {"ch", "0", "1.1", "1.2"}), 3), (Ints{1, 0, 0}));
  EXPECT_EQ(Leading(Eval(Script::kCounts, "c", {"ch"}), 2), (Ints{2, 0}));
  // And a node that has nothing left there vacates it.
  EXPECT_EQ(Leading(Eval(Script::kSync, "a", {"ch", "0"}), 3), (Ints{0, 1, 0}));
  EXPECT_EQ(Eval(Script::kChannels, "c", {"0"}).elements.size(), 0u);
}

TEST_F(ClusterScriptsTest, ACacheIsKeptForEveryNodeAndAMissIsMarkedOnceUntilAPublish) {
  auto lookup = [&](const char* node, const char* subscribing) {
    RedisReply r = Eval(Script::kCacheLookup, node, {"cache-a", subscribing, "1800000"});
    EXPECT_EQ(r.elements.size(), 4u);
    return r;
  };
  // Empty: the first subscriber anywhere marks the miss, later ones and a
  // query do not; each subscriber's look has its place on the bus.
  RedisReply first = lookup("a", "1");
  EXPECT_EQ(first.elements[0].text, "");
  EXPECT_EQ(first.elements[2].integer, 1);
  EXPECT_EQ(lookup("b", "1").elements[2].integer, 0);
  EXPECT_EQ(lookup("c", "0").elements[2].integer, 0);
  EXPECT_EQ(lookup("c", "0").elements[3].integer, 0) << "a query waits for nothing";
  auto heard = Bus();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].kind, 'S');
  EXPECT_EQ(static_cast<long long>(heard[0].sequence), first.elements[3].integer);

  // A publish keeps the text, takes the mark away and goes on the bus in the same step.
  const std::string message = "{\"event\":\"e\",\"channel\":\"cache-a\",\"data\":\"1\"}\n";
  EXPECT_EQ(Eval(Script::kCachePublish, "b",
                 {"cache-a", message, "1800000", EncodeEventMessage("app", "cache-a", "", message, true)})
                .integer,
            1);
  heard = Bus();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, 'C');
  RedisReply found = lookup("c", "1");
  EXPECT_EQ(found.elements[0].text, message);
  EXPECT_GT(found.elements[1].integer, 1790000);
  EXPECT_EQ(found.elements[2].integer, 0);
  // The same channel name of another application is empty.
  RedisReply other = Do({"EVAL", std::string(ScriptText(Script::kCacheLookup)), "0", "t", "a", "app2", "cache-a", "0",
                         "1800000"});
  EXPECT_EQ(other.elements[0].text, "");
}

// Online and offline of signed-in users, as "U app user  online|offline".
TEST_F(ClusterScriptsTest, AUserIsOnlineOnceAcrossNodesAndOfflineAfterItsLastSocket) {
  auto online = [&](const RedisReply& r) {
    std::vector<std::string> ids;
    for (const auto& e : r.elements) ids.push_back(e.text);
    return ids;
  };
  // Each node tells its count of the user's sockets as it stands.
  Eval(Script::kSignIn, "a", {"u1", "1"});
  Eval(Script::kSignIn, "b", {"u1", "1"});
  Eval(Script::kSignIn, "b", {"u1", "2"});
  EXPECT_EQ(online(Eval(Script::kSignIn, "c", {"w", "1", "u1", "u2", "w"})), (std::vector<std::string>{"u1", "w"}));
  // The same count again (a socket signing in again, or a call that crossed
  // a rewrite of the node's state) changes nothing.
  EXPECT_EQ(online(Eval(Script::kSignIn, "c", {"w", "1", "u2"})), std::vector<std::string>{});
  auto bus = Bus();
  ASSERT_EQ(bus.size(), 2u);
  EXPECT_EQ(bus[0].kind, 'U');
  EXPECT_EQ(bus[0].rest, "app u1  online");
  EXPECT_EQ(bus[1].rest, "app w  online");
  Eval(Script::kSignOut, "b", {"u1", "1"});
  Eval(Script::kSignOut, "a", {"u1", "0"});
  EXPECT_TRUE(Bus().empty());  // b has one left
  Eval(Script::kSignOut, "b", {"u1", "0"});
  Eval(Script::kSignOut, "b", {"u1", "0"});  // told again: nothing more
  bus = Bus();
  ASSERT_EQ(bus.size(), 1u);
  EXPECT_EQ(bus[0].rest, "app u1  offline");

  // A dead node's users: offline for those no other node has, once.
  Do({"SET", "t:heartbeat:b", "1"});
  Eval(Script::kSignIn, "a", {"u2", "1"});
  Eval(Script::kSignIn, "b", {"u3", "1"});
  Eval(Script::kSignIn, "a", {"u3", "1"});
  Bus();
  EXPECT_EQ(Eval(Script::kRemoveNodeUsers, "c", {"b", "100", "0"}).integer, 0);  // alive: left alone
  EXPECT_EQ(Eval(Script::kRemoveNodeUsers, "c", {"a", "1", "0"}).integer, 1);     // one per run: more to do
  EXPECT_EQ(Eval(Script::kRemoveNodeUsers, "b", {"a", "1", "0"}).integer, 0);
  EXPECT_EQ(Eval(Script::kRemoveNodeUsers, "b", {"a", "100", "0"}).integer, 0);
  bus = Bus();
  ASSERT_EQ(bus.size(), 1u);
  EXPECT_EQ(bus[0].rest, "app u2  offline");

  // Written again: node b now has u4 only (u3 goes, u4 comes), in a Redis
  // that keeps c's w.
  RedisReply synced = Do({"EVAL", std::string(ScriptText(Script::kSyncUsers)), "0", "t", "b", "", "app", "u4", "2"});
  EXPECT_FALSE(synced.IsError()) << synced.text;
  bus = Bus();
  ASSERT_EQ(bus.size(), 2u);
  EXPECT_EQ(bus[0].rest, "app u3  offline");
  EXPECT_EQ(bus[1].rest, "app u4  online");
  EXPECT_EQ(online(Eval(Script::kSignIn, "c", {"x", "0", "u3", "u4", "w"})), (std::vector<std::string>{"u4", "w"}));
}

// Subscription counting: {told, count, ms to check again} at `at`.
Ints CountAt(const RedisReply& r, std::size_t at) {
  Ints out;
  for (std::size_t i = at; i < at + 3 && i < r.elements.size(); ++i) out.push_back(r.elements[i].integer);
  return out;
}

TEST_F(ClusterScriptsTest, CountsGoOnTheBusInTheClustersOrderAndBigChannelsAreGated) {
  auto join = [&](const std::string& node, const std::string& socket) {
    return Eval(Script::kJoin, node, {"ch", socket, "0", "", "", "", "0", "<", ">"});
  };
  auto leave = [&](const std::string& node, const std::string& socket) {
    return Eval(Script::kLeave, node, {"ch", socket, "", "<", ">"});
  };
  // Each change, on whichever node: told once, with the cluster's count.
  EXPECT_EQ(CountAt(join("a", "1.1"), 5), (Ints{1, 1, 0}));
  EXPECT_EQ(CountAt(join("b", "2.1"), 5), (Ints{1, 2, 0}));
  EXPECT_EQ(join("b", "2.1").elements.size(), 8u);  // joined already: no change, no count
  EXPECT_EQ(CountAt(leave("a", "1.1"), 3), (Ints{1, 1, 0}));
  // Without the message's parts the application does not count.
  EXPECT_EQ(CountAt(Eval(Script::kJoin, "a", {"ch", "1.2", "0", "", "", ""}), 5), (Ints{0, 0, 0}));
  std::vector<std::string> bus;
  for (const Heard& h : Bus()) bus.push_back(std::string(1, h.kind) + " " + h.rest);
  EXPECT_EQ(bus, (std::vector<std::string>{"E app ch  <1>", "E app ch  <2>", "E app ch  <1>"}));

  // Past 100 the gate holds every node for 5 s, and asks for a check.
  for (int i = 3; i <= 100; ++i) join(i % 2 ? "a" : "b", "3." + std::to_string(i));
  Bus();
  EXPECT_EQ(CountAt(join("a", "4.1"), 5), (Ints{1, 101, 0}));
  RedisReply held = join("b", "4.2");
  EXPECT_EQ(CountAt(held, 5)[0], 0);
  EXPECT_EQ(CountAt(held, 5)[1], 102);
  EXPECT_GT(CountAt(held, 5)[2], 0);
  EXPECT_LE(CountAt(held, 5)[2], 5000);
  EXPECT_EQ(CountAt(Eval(Script::kCount, "a", {"ch", "<", ">"}), 0)[0], 0);  // the gate is still closed
  Do({"DEL", "t:count-gate:3:app:ch"});                                       // as 5 s later
  EXPECT_EQ(CountAt(Eval(Script::kCount, "b", {"ch", "<", ">"}), 0), (Ints{1, 102, 0}));
  EXPECT_EQ(CountAt(Eval(Script::kCount, "a", {"ch", "<", ">"}), 0), (Ints{0, 102, 0}));  // told already
  // 100 or fewer are told at once again; 0 has nobody on the bus to tell.
  EXPECT_EQ(CountAt(leave("b", "4.2"), 3)[0], 0);
  EXPECT_EQ(CountAt(leave("a", "4.1"), 3), (Ints{1, 100, 0}));
  for (int i = 3; i <= 100; ++i) leave(i % 2 ? "a" : "b", "3." + std::to_string(i));
  leave("b", "2.1");
  EXPECT_EQ(CountAt(leave("a", "1.2"), 3), (Ints{1, 0, 0}));
  auto heard = Bus();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front().rest, "app ch  <101>");
  EXPECT_EQ(heard[1].rest, "app ch  <102>");
  EXPECT_EQ(heard[2].rest, "app ch  <100>");
  EXPECT_EQ(heard.back().rest, "app ch  <1>");
  EXPECT_EQ(CountAt(Eval(Script::kCount, "a", {"ch", "<", ">"}), 0), (Ints{0, 0, 0}));  // its 0 was told
}

TEST(ClusterBus, MessagesReadBackFieldForField) {
  std::string event = EncodeEventMessage("a:1", "ch", "1.2", "{\"event\":\"x\",\"data\":\"3:abc\\n\"}");
  auto m = ParseBusMessage(event);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, BusMessage::Kind::kEvent);
  EXPECT_EQ(m->app, "a:1");
  EXPECT_EQ(m->channel, "ch");
  EXPECT_EQ(m->except, "1.2");
  EXPECT_EQ(m->payload, "{\"event\":\"x\",\"data\":\"3:abc\\n\"}");

  auto member = ParseBusMessage("R2:172:a\n4:ch:x0:2:u1");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->kind, BusMessage::Kind::kMemberRemoved);
  EXPECT_EQ(member->sequence, 17u);
  EXPECT_EQ(member->app, "a\n");
  EXPECT_EQ(member->channel, "ch:x");
  EXPECT_EQ(member->payload, "u1");

  const std::string cachedText = EncodeEventMessage("a", "cache-x", "", "m", true);
  auto cached = ParseBusMessage(cachedText);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->kind, BusMessage::Kind::kCachedEvent);
  EXPECT_EQ(cached->payload, "m");
  std::string terminateText = EncodeTerminateMessage("a", "u:1");
  auto terminate = ParseBusMessage(terminateText);
  ASSERT_TRUE(terminate);
  EXPECT_EQ(terminate->kind, BusMessage::Kind::kTerminate);
  EXPECT_EQ(terminate->app, "a");
  EXPECT_EQ(terminate->channel, "u:1");
  auto presence = ParseBusMessage("U1:a2:u10:6:online");
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->kind, BusMessage::Kind::kUserPresence);
  EXPECT_EQ(presence->channel, "u1");
  EXPECT_EQ(presence->payload, "online");

  for (const char* bad : {"", "X1:a1:b0:1:c", "E1:a1:b0:", "E1:a1:b0:1:cd", "E9:a1:b0:1:c", "E-1:a1:b0:1:c",
                          "Ax:1:a1:b0:0:", "A1:a1:b0:0:", "E1a1:b0:1:c"}) {
    EXPECT_FALSE(ParseBusMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarvic::cluster
