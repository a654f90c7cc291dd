#include "core/connection.hpp"
#include "core/joined.hpp"

#include "core/wake_queue.hpp"
#include "protocol/websocket_frame.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvic::core {
namespace {

struct CountingSocket final : Socket {
  void OnWake() override { ++wakes; }
  void Shutdown(std::uint16_t, bool) override {}
  int wakes = 0;
};

Frame Bytes(std::size_t n) { return MakeFrame(std::string(n, 'x')); }

// A worker of its own: wake-ups arrive when it runs.
struct Worker {
  boost::asio::io_context context;
  WakeQueue* wakes = &WakeQueue::Of(context.get_executor());
  // Runs what is ready; returns how many tasks that was.
  std::size_t Run() {
    std::size_t n = context.poll();
    context.restart();
    return n;
  }
};

TEST(Connection, QueuesWakesOnceAndDrainsInOrder) {
  Worker worker;
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, worker.wakes, 1000);
  c.Publish(Bytes(10));
  c.Publish(Bytes(20));
  worker.Run();
  EXPECT_EQ(socket->wakes, 1) << "one wake until the writer takes the queue";
  c.PublishControl(Bytes(2));
  worker.Run();
  EXPECT_EQ(socket->wakes, 1);

  std::vector<Frame> control, messages;
  ASSERT_TRUE(c.Take(control, messages, 0));
  ASSERT_EQ(control.size(), 1u);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->size(), 10u);
  EXPECT_EQ(messages[1]->size(), 20u);
  control.clear();
  messages.clear();
  EXPECT_FALSE(c.Take(control, messages, 32)) << "nothing left: the writer goes idle";
  c.Publish(Bytes(5));
  worker.Run();
  EXPECT_EQ(socket->wakes, 2) << "an idle writer is woken again";
}

TEST(Connection, AFanOutHandsEachWorkerItsSocketsAtOnce) {
  Worker a, b;
  std::vector<std::shared_ptr<CountingSocket>> sockets;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 100; ++i) {
    sockets.push_back(std::make_shared<CountingSocket>());
    connections.push_back(std::make_unique<Connection>("1." + std::to_string(i), sockets.back(),
                                                       i % 2 ? a.wakes : b.wakes, 1000));
  }
  {
    WakeBatch outer;
    {
      WakeBatch inner;
      for (auto& c : connections) c->Publish(Bytes(10));
    }
    EXPECT_EQ(a.Run() + b.Run(), 0u) << "nothing is handed over before the outermost batch closes";
  }
  EXPECT_EQ(a.Run(), 1u) << "one task for the worker's fifty sockets";
  EXPECT_EQ(b.Run(), 1u);
  for (auto& s : sockets) EXPECT_EQ(s->wakes, 1);

  // Outside a batch each wake-up is handed over at once, still one task a round.
  for (auto& c : connections) {
    std::vector<Frame> control, messages;
    c->Take(control, messages, 0);
    c->Take(control, messages, 10);
    c->Publish(Bytes(10));
  }
  EXPECT_EQ(a.Run(), 1u);
  EXPECT_EQ(b.Run(), 1u);
  for (auto& s : sockets) EXPECT_EQ(s->wakes, 2);
}

TEST(Connection, BacklogPastTheBoundMakesASlowConsumer) {
  Worker worker;
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, worker.wakes, 100);
  c.Publish(Bytes(150));  // an empty queue takes any one message
  EXPECT_FALSE(c.SlowConsumer());
  std::vector<Frame> control, messages;
  ASSERT_TRUE(c.Take(control, messages, 0));  // in flight: still counted
  c.Publish(Bytes(1));
  EXPECT_TRUE(c.SlowConsumer());
  EXPECT_TRUE(c.Closing());
  worker.Run();
  EXPECT_EQ(socket->wakes, 2) << "the slow consumer's task is woken to close it";

  // Nothing more is queued, but control frames (the close) still go out.
  c.Publish(Bytes(1));
  c.PublishControl(Bytes(4));
  control.clear();
  messages.clear();
  ASSERT_TRUE(c.Take(control, messages, 0));
  EXPECT_EQ(control.size(), 1u);
  EXPECT_TRUE(messages.empty());
}

TEST(Connection, WrittenBytesLeaveTheBacklog) {
  Worker worker;
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, worker.wakes, 100);
  std::vector<Frame> control, messages;
  for (int i = 0; i < 10; ++i) {
    c.Publish(Bytes(60));
    ASSERT_TRUE(c.Take(control, messages, 0));
    messages.clear();
    EXPECT_FALSE(c.Take(control, messages, 60));
  }
  EXPECT_FALSE(c.SlowConsumer());
}

TEST(Connection, OnlyTheFirstFailedWriteIsLogged) {
  Worker worker;
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, worker.wakes, 100);
  c.MarkClosing(/*closeSent=*/true);
  testing::internal::CaptureStderr();
  c.Publish(Bytes(1));
  c.Publish(Bytes(1));
  c.WriteFailed("broken pipe");
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("error writing json into Socket, websocket: close sent"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("broken pipe"), std::string::npos);
  EXPECT_EQ(logged.find("close sent", logged.find("close sent") + 1), std::string::npos);
}

// RFC 6455 lets a socket answer only the latest ping it has not answered:
// a flood of pings while the writer is stuck leaves one pong queued, with
// the last payload, ahead of the other control frames; once the writer took
// it, the next ping queues a pong again.
TEST(Connection, APingFloodKeepsOnlyTheLatestPong) {
  Worker worker;
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, worker.wakes, 1000);
  c.PublishControl(Bytes(3));
  for (int i = 0; i < 10000; ++i) c.PublishPong("ping " + std::to_string(i));
  worker.Run();
  EXPECT_EQ(socket->wakes, 1);
  std::vector<Frame> control, messages;
  ASSERT_TRUE(c.Take(control, messages, 0));
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(*control[0], protocol::PongFrame("ping 9999"));
  EXPECT_EQ(control[1]->size(), 3u);

  const std::size_t written = control[0]->size() + control[1]->size();
  control.clear();
  c.PublishPong("again");
  ASSERT_TRUE(c.Take(control, messages, written));
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(*control[0], protocol::PongFrame("again"));

  // A closing socket answers no more pings.
  c.MarkClosing(/*closeSent=*/true);
  c.PublishPong("late");
  control.clear();
  EXPECT_FALSE(c.Take(control, messages, 100));
}

// A pong counts in the backlog like a message: replacing one costs nothing,
// and one that takes the backlog past the bound makes a slow consumer.
TEST(Connection, PongsCountAgainstTheQueueBound) {
  Worker worker;
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, worker.wakes, 100);
  c.Publish(Bytes(90));
  for (int i = 0; i < 1000; ++i) c.PublishPong("12345");  // 7 bytes framed: 97 in all
  EXPECT_FALSE(c.SlowConsumer());
  c.Publish(Bytes(4));
  EXPECT_TRUE(c.SlowConsumer()) << "the pong's bytes are in the backlog";

  Connection d("1.3", socket, worker.wakes, 100);
  d.Publish(Bytes(90));
  d.PublishPong(std::string(20, 'p'));
  EXPECT_TRUE(d.SlowConsumer());
  std::vector<Frame> control, messages;
  d.PublishControl(Bytes(4));  // the close still goes out, alone
  ASSERT_TRUE(d.Take(control, messages, 0));
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0]->size(), 4u);
  EXPECT_TRUE(messages.empty());
}

// The joined list keeps each name once, whether it holds a few names in
// its string or many in its set, and moving between the two loses none.
TEST(Connection, JoinedChannelsKeepEachNameOnceFewOrMany) {
  JoinedChannels joined;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("channel-" + std::to_string(i));
  for (std::size_t n = 0; n < names.size(); ++n) {
    EXPECT_TRUE(joined.Add(names[n])) << n;
    EXPECT_FALSE(joined.Add(names[n])) << n;
    EXPECT_EQ(joined.size(), n + 1);
  }
  EXPECT_THAT(joined.Names(), ::testing::UnorderedElementsAreArray(names));
  EXPECT_TRUE(joined.Contains("channel-0"));
  EXPECT_FALSE(joined.Contains("channel-"));
  for (std::size_t n = 0; n < names.size(); n += 2) EXPECT_TRUE(joined.Remove(names[n]));
  EXPECT_FALSE(joined.Remove("channel-0"));
  EXPECT_EQ(joined.size(), 10u);
  for (std::size_t n = 1; n < names.size(); n += 2) EXPECT_TRUE(joined.Remove(names[n]));
  EXPECT_EQ(joined.size(), 0u);
  EXPECT_TRUE(joined.Names().empty());
  // A name that is a prefix of another is its own name.
  EXPECT_TRUE(joined.Add("ab"));
  EXPECT_TRUE(joined.Add("a"));
  EXPECT_TRUE(joined.Remove("a"));
  EXPECT_THAT(joined.Names(), ::testing::ElementsAre("ab"));
}

}  // namespace
}  // namespace tarvic::core
