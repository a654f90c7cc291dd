// What a node takes from the cluster's bus: an event is handed to the
// sockets only when it is JSON in UTF-8 (the others are dropped and
// counted), and a member message's number far ahead of where the bus
// stands is not believed. Against a redis-server of the test's own, with a
// broker that connects to it as a node does.

#include "app/store.hpp"
#include "cluster/broker.hpp"
#include "cluster/bus.hpp"
#include "core/channel.hpp"
#include "core/connection.hpp"
#include "protocol/websocket_frame.hpp"

#include "redis_server.hpp"
#include "run_loop.hpp"
#include "app_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvic::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ClusterBus, OnlyEventsThatAreJsonInUtf8AreHandedOn) {
  struct Case {
    std::string payload;
    bool relayable;
  };
  const Case cases[] = {
      {R"({"event":"e","channel":"c","data":"x"})", true},
      {" {\"a\":[1,2.5e3,null,true]}\n", true},
      {R"({"data":"\ud800"})", true},  // a lone surrogate escape is JSON still
      {"{\"data\":\"\xC3\xA9\"}", true},
      {"{\"data\":\"\xFF\"}", false},  // not UTF-8
      {"{\"data\":\"\xC3\"}", false},  // a sequence cut short
      {"{\"data\":\"\xED\xA0\x80\"}", false},  // an encoded surrogate
      {R"({"event":)", false},
      {R"({} {})", false},
      {R"({"a":1,})", false},
      {"{}//", false},
      {"", false},
      {std::string(2000, '['), false},  // deeper than the decoder goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    for (bool cached : {false, true}) {
      const std::string text = EncodeEventMessage("app", "ch", "", c.payload, cached);
      auto m = ParseBusMessage(text);
      ASSERT_TRUE(m);
      EXPECT_EQ(Relayable(*m), c.relayable);
    }
  }
  // A member's data is encoded anew as a JSON string on the way.
  auto member = ParseBusMessage("A1:11:a2:ch0:4:\xFF\xFE\xFD\xFC");
  ASSERT_TRUE(member);
  EXPECT_TRUE(Relayable(*member));
}

TEST(ClusterBus, ANumberFarAheadIsNotBelieved) {
  struct Case {
    std::uint64_t last, seen;
    SequenceStep step;
  };
  const std::uint64_t max = ~std::uint64_t{0};
  const Case cases[] = {
      {0, 0, SequenceStep::kBehind},
      {10, 9, SequenceStep::kBehind},
      {10, 10, SequenceStep::kBehind},
      {10, 11, SequenceStep::kAhead},
      {10, 10 + kSequenceLeap, SequenceStep::kAhead},
      {10, 11 + kSequenceLeap, SequenceStep::kFarAhead},
      {0, max, SequenceStep::kFarAhead},
      {max - 1, max, SequenceStep::kAhead},
      {max, 0, SequenceStep::kBehind},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextSequence(c.last, c.seen), c.step) << c.last << " then " << c.seen;
  }
}

class ClusterBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto binary = test::FindRedisServer();
    if (!binary) GTEST_SKIP() << "redis-server is not installed (scripts/setup installs it): Redis tests skipped";
    ASSERT_TRUE(redis_.Start(*binary)) << "redis-server did not start";
    auto application =
        app::NewApplication(test::AppEntry("app", "key", "secret"), std::make_shared<webhooks::Client>());
    store_->AddApp(application);
    ASSERT_EQ(application->FindOrCreateChannelByChannelID("ch")->Subscribe(subscriber_, "").error, "");
    publisher_ = std::make_unique<io::RedisConnection>(context_.get_executor());
    ASSERT_EQ(Run(publisher_->Connect("127.0.0.1", redis_.port())), "");
  }

  // Starts the node, and waits until it has joined.
  void Join() {
    Settings settings;
    settings.redis.host = "127.0.0.1";
    settings.redis.port = redis_.port();
    settings.nodeID = "n1";
    settings.keyPrefix = "t";
    broker_.emplace(context_.get_executor(), settings, store_);
    broker_->Start();
    ASSERT_TRUE(RunUntil([&] { return Metric("tarvic_cluster_up") == "1"; })) << "the node did not join";
  }

  template <typename T>
  T Run(asio::awaitable<T> task) {
    return test::RunTask(context_, std::move(task));
  }

  template <typename Done>
  bool RunUntil(Done done) {
    return test::RunUntil(context_, done);
  }

  std::string Metric(const std::string& name) {
    const std::string text = broker_->Metrics(), head = name + "{node=\"n1\"} ";
    auto at = text.find("\n" + head);
    if (at == std::string::npos) return {};
    at += 1 + head.size();
    return text.substr(at, text.find('\n', at) - at);
  }

  void Publish(const std::string& message) {
    EXPECT_FALSE(Run(publisher_->Command({"PUBLISH", "t:bus", message})).IsError());
  }

  // Publishes a last, valid event and returns every message the subscriber
  // got up to it: the bus delivers in order, so whatever came before it has
  // been handled.
  std::vector<std::string> Received() {
    const std::string last = R"({"event":"last","channel":"ch","data":"{}"})";
    Publish(EncodeEventMessage("app", "ch", "", last));
    std::vector<std::string> out;
    RunUntil([&] {
      std::vector<core::Frame> control, messages;
      subscriber_->Take(control, messages, 0);
      for (const auto& m : messages) out.push_back(*m);
      return !out.empty() && out.back() == protocol::TextFrame(last);
    });
    return out;
  }

  asio::io_context context_;
  test::RedisServer redis_;
  std::shared_ptr<app::InMemory> store_ = app::NewInMemory();
  std::shared_ptr<core::Connection> subscriber_ = core::NewConnection("1.1", {}, nullptr, std::size_t{1} << 20);
  std::optional<Broker> broker_;
  std::unique_ptr<io::RedisConnection> publisher_;
};

TEST_F(ClusterBusTest, EventsThatAreNotJsonInUtf8AreDroppedAndCounted) {
  Join();
  const std::string good = R"({"event":"e","channel":"ch","data":"\u00e9"})";
  Publish(EncodeEventMessage("app", "ch", "", "{\"event\":\"e\",\"channel\":\"ch\",\"data\":\"\xFF\"}"));
  Publish(EncodeEventMessage("app", "ch", "", "not json", true));
  Publish("E1:a");  // malformed
  Publish(EncodeEventMessage("app", "ch", "", good));
  EXPECT_EQ(Received(), (std::vector<std::string>{protocol::TextFrame(good),
                                                  protocol::TextFrame(R"({"event":"last","channel":"ch","data":"{}"})")}));
  EXPECT_EQ(Metric("tarvic_cluster_messages_dropped_total"), "3");
  EXPECT_EQ(Metric("tarvic_cluster_messages_in_total"), "5");
}

TEST_F(ClusterBusTest, ANumberFarAheadIsLoggedAndIgnored) {
  auto sequenced = [](std::uint64_t n) { return "S" + std::to_string(std::to_string(n).size()) + ":" +
                                                std::to_string(n) + "3:app2:ch0:0:"; };
  // The node starts from where Redis's counter stands, however far it is.
  const std::uint64_t start = 40 * kSequenceLeap;
  ASSERT_FALSE(Run(publisher_->Command({"SET", "t:sequence", std::to_string(start)})).IsError());
  Join();
  testing::internal::CaptureStderr();
  Publish(sequenced(start + 5));
  Publish(sequenced(start + 5 + 1 + kSequenceLeap));
  Publish(sequenced(start + 6));  // still in reach of the last believed: the far one was not taken
  Publish(sequenced(start + 6 + 1 + kSequenceLeap));
  Received();
  const std::string logged = testing::internal::GetCapturedStderr();
  auto far = [&](std::uint64_t seen, std::uint64_t last) {
    return logged.find("numbered " + std::to_string(seen) + ", far ahead of " + std::to_string(last) + ":");
  };
  EXPECT_NE(far(start + 6 + kSequenceLeap, start + 5), std::string::npos) << logged;
  EXPECT_NE(far(start + 7 + kSequenceLeap, start + 6), std::string::npos) << logged;
  EXPECT_EQ(logged.find("far ahead of 0:"), std::string::npos) << logged;
}

}  // namespace
}  // namespace tarvic::cluster
