// The Redis connection against a real redis-server of the test's own, on a
// loopback port it picks; and the parsing of redis:// URLs.

#include "io/redis.hpp"

#include "redis_server.hpp"
#include "run_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvic::io {
namespace {

namespace asio = boost::asio;
using test::FindRedisServer;
using test::FreePort;
using test::kPatience;
using test::RedisServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RedisReply::Kind;

// Gives each test its own redis-server and one event loop that all its connections share. The
// connections are locals of the tests or are reset by them, so they are gone before the loop is.
// Nothing moves on a connection unless a helper runs the loop.
class RedisConnectionTest : public ::testing::Test {
 protected:
  // Skipping or a failed assertion here keeps the test body from running, so the tests may count
  // on a started server.
  void SetUp() override {
    binary_ = FindRedisServer();
    if (!binary_) GTEST_SKIP() << "redis-server is not installed (scripts/setup installs it): Redis tests skipped";
    ASSERT_TRUE(redis_.Start(*binary_, ServerArguments())) << "redis-server did not start";
  }

  // Called from SetUp and not from a constructor, so that a derived fixture's override is the one
  // used.
  virtual std::vector<std::string> ServerArguments() { return {}; }

  // Runs `task` on the test's event loop until it ends, within kPatience.
  template <typename T>
  T Run(asio::awaitable<T> task) {
    return test::RunTask(context_, std::move(task));
  }

  template <typename Done>
  void RunUntil(Done done) {
    test::RunUntil(context_, done);
  }

  // Lets whatever is ready run, a little.
  void Settle() {
    // Used where something must have got under way, or must not happen: 100ms is the time it is
    // given to show itself.
    context_.restart();
    context_.run_for(100ms);
  }

  // Connect gives an empty string for success and a reason otherwise. The pointer lets a test
  // destroy the connection in the middle of its work. EXPECT is used because ASSERT cannot leave a
  // function that returns a value.
  std::unique_ptr<RedisConnection> Connected() {
    auto connection = std::make_unique<RedisConnection>(context_.get_executor());
    EXPECT_EQ(Run(connection->Connect("127.0.0.1", redis_.port())), "");
    return connection;
  }

  RedisReply Do(RedisConnection& connection, std::vector<std::string> argv) {
    return Run(connection.Command(std::move(argv)));
  }

  asio::io_context context_;
  std::optional<std::string> binary_;
  RedisServer redis_;
};

TEST_F(RedisConnectionTest, RepliesKeepTheirKindAndEveryByte) {
  auto redis = Connected();
  // The length is given because a plain literal would end at its first zero byte.
  std::string key("k\0ey", 4);
  std::string value;
  for (int i = 0; i < 256; ++i) value += static_cast<char>(i);
  // After all 256 byte values come a line end and two zeros. A reader that looked for the line end
  // instead of using the length Redis sends would cut the value here.
  value += std::string("\r\n\0\0end", 7);
  std::string large(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not line up with the usual power-of-two buffer
  // sizes, so a chunk that is repeated or moved changes the text.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);

  RedisReply set = Do(*redis, {"SET", key, value});
  EXPECT_EQ(set.kind, Kind::kStatus);
  EXPECT_EQ(set.text, "OK");
  RedisReply get = Do(*redis, {"GET", key});
  EXPECT_EQ(get.kind, Kind::kString);
  EXPECT_EQ(get.text, value);

  EXPECT_EQ(Do(*redis, {"SET", "large", large}).kind, Kind::kStatus);
  RedisReply back = Do(*redis, {"GET", "large"});
  EXPECT_EQ(back.kind, Kind::kString);
  EXPECT_TRUE(back.text == large) << "the 1 MB value came back changed, " << back.text.size() << " bytes";

  // A missing key is kNil, while the empty list element further down is a kString without text;
  // the two must stay apart.
  EXPECT_EQ(Do(*redis, {"GET", "missing"}).kind, Kind::kNil);
  RedisReply pushed = Do(*redis, {"RPUSH", "list", std::string("a\0", 2), ""});
  EXPECT_EQ(pushed.kind, Kind::kInteger);
  EXPECT_EQ(pushed.integer, 2);
  RedisReply range = Do(*redis, {"LRANGE", "list", "0", "-1"});
  ASSERT_EQ(range.kind, Kind::kArray);
  ASSERT_EQ(range.elements.size(), 2u);
  EXPECT_EQ(range.elements[0].text, std::string("a\0", 2));
  EXPECT_EQ(range.elements[1].kind, Kind::kString);
  EXPECT_EQ(range.elements[1].text, "");
}

TEST_F(RedisConnectionTest, AnErrorReplyIsAnErrorRecordAndTheConnectionGoesOn) {
  auto redis = Connected();
  Do(*redis, {"SET", "text", "v"});
  RedisReply wrong = Do(*redis, {"LPUSH", "text", "x"});
  // Redis refuses a list command on a key that holds a string. The refusal arrives as a reply of
  // kind kError, not as an exception or a lost connection.
  EXPECT_EQ(wrong.kind, Kind::kError);
  EXPECT_EQ(wrong.text.rfind("WRONGTYPE", 0), 0u) << wrong.text;
  EXPECT_EQ(Do(*redis, {"NOSUCHCOMMAND"}).kind, Kind::kError);
  // The right value shows that replies still pair with their commands after two errors.
  EXPECT_EQ(Do(*redis, {"GET", "text"}).text, "v");
  EXPECT_TRUE(redis->Connected());
}

TEST_F(RedisConnectionTest, PubSubDeliversEveryMessageInTheOrderItWasPublished) {
  // Two connections are needed, because one that has subscribed refuses ordinary commands, as
  // checked below.
  auto subscriber = Connected();
  auto publisher = Connected();
  std::vector<std::pair<std::string, std::string>> heard;
  auto onMessage = [&](std::string_view channel, std::string_view payload) {
    // Copies both views, since heard is read long after the call.
    heard.emplace_back(std::string(channel), std::string(payload));
  };
  ASSERT_EQ(Run(subscriber->Subscribe({"events", std::string("bin\0ary", 7)}, onMessage)), "");
  EXPECT_EQ(Do(*subscriber, {"GET", "x"}).kind, Kind::kError) << "a subscriber takes no other command";

  constexpr int kMessages = 1000;
  int accepted = 0, answered = 0;
  // Published back to back, each without waiting for the one before.
  for (int i = 0; i < kMessages; ++i) {
    // Starts the command without running the loop, so a thousand of them wait together on one
    // connection and each answer has to find its own caller.
    asio::co_spawn(context_, publisher->Command({"PUBLISH", "events", std::to_string(i)}),
                   [&](std::exception_ptr, RedisReply reply) {
                     ++answered;
                     // PUBLISH answers with the number of subscribers reached, here the single
                     // one. Counting answers apart from accepted ones lets the wait end even if a
                     // publish fails.
                     accepted += reply.kind == Kind::kInteger && reply.integer == 1;
                   });
  }
  asio::co_spawn(context_, publisher->Command({"PUBLISH", std::string("bin\0ary", 7), std::string("\0x", 2)}),
                 [&](std::exception_ptr, RedisReply) { ++answered; });
  // The subscriber may hear the last message before the publisher's
  // connection has read every answer: both are waited for.
  RunUntil([&] { return heard.size() == kMessages + 1 && answered == kMessages + 1; });

  EXPECT_EQ(accepted, kMessages);
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(kMessages + 1));
  for (int i = 0; i < kMessages; ++i) {
    // ASSERT stops at the first wrong message; one lost message would otherwise report every later
    // one too.
    ASSERT_EQ(heard[i].first, "events");
    ASSERT_EQ(heard[i].second, std::to_string(i)) << "message " << i << " out of order";
  }
  // Published last on another channel, and heard last: the order holds across channels of the same
  // connection.
  EXPECT_EQ(heard.back(), std::make_pair(std::string("bin\0ary", 7), std::string("\0x", 2)));
}

// Covers commands at three moments: one waiting for its reply when the server dies, one sent right
// after, and one sent when the loss is known. All must end with an error reply, and the owner must
// hear of the loss exactly once on each connection.
TEST_F(RedisConnectionTest, RedisKilledFailsPendingAndLaterCommandsAndReportsTheLossOnce) {
  auto redis = Connected();
  auto subscriber = Connected();
  int lost = 0, subscriberLost = 0;
  std::string reason;
  redis->OnLost([&](const std::string& why) {
    ++lost;
    reason = why;
  });
  subscriber->OnLost([&](const std::string&) { ++subscriberLost; });
  ASSERT_EQ(Run(subscriber->Subscribe({"events"}, [](std::string_view, std::string_view) {})), "");

  // Blocks in Redis until the end.
  std::optional<RedisReply> blocked;
  asio::co_spawn(context_, redis->Command({"BLPOP", "never", "0"}),
                 [&](std::exception_ptr, RedisReply reply) { blocked = std::move(reply); });
  // Gives the command time to reach the server. That it is still unanswered shows that it is truly
  // pending when the server is killed.
  Settle();
  ASSERT_FALSE(blocked.has_value());

  redis_.Kill();
  // Queued before the loss is noticed: its write may meet the closed socket.
  std::optional<RedisReply> racing;
  asio::co_spawn(context_, redis->Command({"PING"}), [&](std::exception_ptr, RedisReply reply) { racing = std::move(reply); });
  // Waits for both replies and both loss reports, as they may come in any order.
  RunUntil([&] { return blocked && racing && lost > 0 && subscriberLost > 0; });

  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->kind, Kind::kError);
  ASSERT_TRUE(racing.has_value());
  EXPECT_EQ(racing->kind, Kind::kError);
  EXPECT_FALSE(redis->Connected());
  EXPECT_FALSE(reason.empty());

  // After the loss a command still ends with an error that has a text, and Subscribe returns a
  // reason, so callers need not ask Connected first.
  RedisReply later = Do(*redis, {"GET", "x"});
  EXPECT_EQ(later.kind, Kind::kError);
  EXPECT_FALSE(later.text.empty());
  EXPECT_NE(Run(subscriber->Subscribe({"other"}, [](std::string_view, std::string_view) {})), "");
  // Leaves time for a second report, which the counts below would show.
  Settle();
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(subscriberLost, 1);
}

// Destroying the connection ends a pending command with an error, since its caller is still
// waiting, but is not reported as a loss: the OnLost callback belongs to an owner that may be
// gone.
TEST_F(RedisConnectionTest, NothingOfTheOwnerRunsOnceTheConnectionIsGone) {
  auto redis = Connected();
  bool lost = false;
  redis->OnLost([&](const std::string&) { lost = true; });
  std::optional<RedisReply> blocked;
  asio::co_spawn(context_, redis->Command({"BLPOP", "never", "0"}),
                 [&](std::exception_ptr, RedisReply reply) { blocked = std::move(reply); });
  Settle();
  redis.reset();
  RunUntil([&] { return blocked.has_value(); });
  ASSERT_TRUE(blocked.has_value()) << "a command waiting at the end must not hang";
  EXPECT_EQ(blocked->kind, Kind::kError);
  // Only now does the server go away, and the callback must stay silent for this too.
  redis_.Kill();
  Settle();
  EXPECT_FALSE(lost);
}

TEST_F(RedisConnectionTest, TheMessageHandlerMayDestroyItsConnection) {
  auto subscriber = Connected();
  auto publisher = Connected();
  int heard = 0;
  ASSERT_EQ(Run(subscriber->Subscribe({"events"},
                                      [&](std::string_view, std::string_view) {
                                        // Counted before the reset, and the reset of an empty
                                        // pointer does nothing, so a second delivery would simply
                                        // show up as 2.
                                        ++heard;
                                        subscriber.reset();
                                      })),
            "");
  // Both messages may come in one read: the second must not reach a handler.
  Do(*publisher, {"PUBLISH", "events", "1"});
  Do(*publisher, {"PUBLISH", "events", "2"});
  // The publisher's answers may arrive before the subscriber has read anything, so the loop runs
  // until the handler has dropped the connection.
  RunUntil([&] { return !subscriber; });
  Settle();
  EXPECT_EQ(heard, 1);
}

TEST_F(RedisConnectionTest, ConnectFailsWithAReasonWhenNothingListens) {
  RedisConnection redis(context_.get_executor());
  std::uint16_t closed = FreePort();
  std::string error = Run(redis.Connect("127.0.0.1", closed));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(redis.Connected());
  // On an object that never connected a command ends with an error reply instead of waiting for a
  // connection.
  EXPECT_EQ(Run(redis.Command({"PING"})).kind, Kind::kError);
}

TEST_F(RedisConnectionTest, ConnectGivesUpAtItsDeadlineWhenNoAnswerComes) {
  // Accepts, and never says a word.
  asio::ip::tcp::acceptor silent(context_, {asio::ip::address_v4::loopback(), 0});
  // The password makes Connect send something and wait for the reply. The system completes the TCP
  // connection by itself for a listening socket, so it is that missing reply, not the connecting,
  // that runs into the 200ms.
  RedisAddress address{"127.0.0.1", silent.local_endpoint().port(), "secret", 0};
  RedisConnection redis(context_.get_executor());
  std::string error = Run(redis.Connect(address, 200ms));
  EXPECT_FALSE(error.empty());
  // The reason may end up in a log, so the password must not be part of it.
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  EXPECT_FALSE(redis.Connected());
}

// The same fixture with a server that demands a password. It contains ":", "@" and "/", which
// separate the parts of a URL and so have to be escaped there.
class RedisWithPasswordTest : public RedisConnectionTest {
 protected:
  std::vector<std::string> ServerArguments() override { return {"--requirepass", "s3cr:t@/"}; }
};

TEST_F(RedisWithPasswordTest, TheURLsPasswordAndDatabaseAreSentAfterConnecting) {
  // %3A, %40 and %2F stand for ":", "@" and "/"; the parser has to decode them before the password
  // is sent.
  std::string base = "redis://:s3cr%3At%40%2F@127.0.0.1:" + std::to_string(redis_.port());
  auto inThree = ParseRedisURL(base + "/3");
  // Without a path the database is 0.
  auto inZero = ParseRedisURL(base);
  ASSERT_TRUE(inThree && inZero);

  RedisConnection three(context_.get_executor()), zero(context_.get_executor());
  ASSERT_EQ(Run(three.Connect(*inThree)), "");
  ASSERT_EQ(Run(zero.Connect(*inZero)), "");
  EXPECT_EQ(Run(three.Command({"SET", "where", "three"})).kind, Kind::kStatus);
  // A key set in database 3 is missing in 0 and appears once this connection selects 3. So the
  // first connection really was in 3 and the second really was not.
  EXPECT_EQ(Run(zero.Command({"GET", "where"})).kind, Kind::kNil);
  EXPECT_EQ(Run(zero.Command({"SELECT", "3"})).kind, Kind::kStatus);
  EXPECT_EQ(Run(zero.Command({"GET", "where"})).text, "three");

  auto wrong = *inZero;
  wrong.password = "not-the-password";
  RedisConnection refused(context_.get_executor());
  std::string error = Run(refused.Connect(wrong));
  EXPECT_FALSE(error.empty());
  // Here the server itself refuses the password, and the reason must not repeat it either.
  EXPECT_EQ(error.find("not-the-password"), std::string::npos) << error;
  EXPECT_FALSE(refused.Connected());

  RedisConnection none(context_.get_executor());
  // Without an address no password is sent, and connecting still succeeds; the refusal comes with
  // the first command.
  ASSERT_EQ(Run(none.Connect("127.0.0.1", redis_.port())), "");
  EXPECT_EQ(Run(none.Command({"GET", "where"})).kind, Kind::kError) << "without AUTH Redis refuses";
}

// The port is 6379 when left out, but a colon with nothing after it is an error, and so is a port
// outside 1 to 65535. The scheme may be in capitals. A user name, an empty password, a query and a
// database that is not a plain number in range are all refused with nullopt rather than ignored.
TEST(ParseRedisURL, ReadsHostPortPasswordAndDatabase) {
  struct Case {
    const char* url;
    std::optional<RedisAddress> expected;
  };
  auto at = [](std::string host, std::uint16_t port, std::string password = "", int db = 0) {
    return std::optional<RedisAddress>(RedisAddress{std::move(host), port, std::move(password), db});
  };
  // The last "@" ends the password, so "p%40ss%2Fw@rd@host" gives "p@ss/w@rd" and "host". An IPv6
  // address needs brackets, which are not part of the host, and after the closing one only a port
  // or a path may follow.
  const Case cases[] = {
      {"redis://127.0.0.1:6380", at("127.0.0.1", 6380)},
      {"redis://redis.internal", at("redis.internal", 6379)},
      {"REDIS://host:1/", at("host", 1)},
      {"redis://:pw@host:6379/2", at("host", 6379, "pw", 2)},
      {"redis://:p%40ss%2Fw@rd@host:7000/15", at("host", 7000, "p@ss/w@rd", 15)},
      {"redis://[::1]:6390/1", at("::1", 6390, "", 1)},
      {"redis://[::1]", at("::1", 6379)},
      {"redis://host:65535", at("host", 65535)},
      {"http://host:6379", std::nullopt},
      {"redis:/host:6379", std::nullopt},
      {"redis://", std::nullopt},
      {"redis://:6379", std::nullopt},
      {"redis://host:", std::nullopt},
      {"redis://host:0", std::nullopt},
      {"redis://host:65536", std::nullopt},
      {"redis://host:63a9", std::nullopt},
      {"redis://host:-1", std::nullopt},
      {"redis://host/x", std::nullopt},
      {"redis://host/-1", std::nullopt},
      {"redis://host/99999999999", std::nullopt},
      {"redis://host?db=1", std::nullopt},
      {"redis://user:pw@host", std::nullopt},
      {"redis://:@host", std::nullopt},
      {"redis://:p%4@host", std::nullopt},
      {"redis://[::1", std::nullopt},
      {"redis://[::1]x", std::nullopt},
      {"redis://ho st:1", std::nullopt},
      {"redis://a:1:2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseRedisURL(c.url);
    // Must hold before the fields are compared: it stops the test when only one side has a value,
    // and the next line then skips the URLs that are rightly refused.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.expected->host);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->password, c.expected->password);
    EXPECT_EQ(got->db, c.expected->db);
  }
}

}  // namespace
}  // namespace tarvic::io
