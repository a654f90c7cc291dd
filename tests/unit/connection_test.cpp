/*
 * Plays the writer's part by hand against a Connection whose socket just counts its wake-ups.
 * Publish and PublishControl fill separate queues, and Take hands both over to the caller's
 * vectors. A Take that finds nothing returns false and leaves the writer idle, so the next frame
 * wakes it again. Taken bytes stay in the backlog until Written reports them, and a backlog past
 * the constructor's bound makes a slow consumer, which still gets control frames but no more
 * messages.
 */
#include "connection/connection.hpp"

#include <gtest/gtest.h>

namespace tarvic::connection {
namespace {

struct CountingSocket final : Socket {
  void Wake() override { ++wakes; }
  void Shutdown() override {}
  int wakes = 0;
};

Frame Bytes(std::size_t n) { return MakeFrame(std::string(n, 'x')); }

TEST(Connection, QueuesWakesOnceAndDrainsInOrder) {
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, 1000);
  c.Publish(Bytes(10));
  c.Publish(Bytes(20));
  EXPECT_EQ(socket->wakes, 1) << "one wake until the writer takes the queue";
  c.PublishControl(Bytes(2));
  EXPECT_EQ(socket->wakes, 1);

  std::vector<Frame> control, messages;
  ASSERT_TRUE(c.Take(control, messages));
  ASSERT_EQ(control.size(), 1u);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->size(), 10u);
  EXPECT_EQ(messages[1]->size(), 20u);
  control.clear();
  messages.clear();
  EXPECT_FALSE(c.Take(control, messages)) << "nothing left: the writer goes idle";
  c.Publish(Bytes(5));
  EXPECT_EQ(socket->wakes, 2) << "an idle writer is woken again";
}

TEST(Connection, BacklogPastTheBoundMakesASlowConsumer) {
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, 100);
  c.Publish(Bytes(150));  // an empty queue takes any one message
  EXPECT_FALSE(c.SlowConsumer());
  std::vector<Frame> control, messages;
  ASSERT_TRUE(c.Take(control, messages));  // in flight: still counted
  // The 150 bytes taken above are not yet reported as written, so this one byte makes 151 against
  // a bound of 100.
  c.Publish(Bytes(1));
  EXPECT_TRUE(c.SlowConsumer());
  EXPECT_TRUE(c.Closing());
  EXPECT_EQ(socket->wakes, 2) << "the slow consumer's task is woken to close it";

  // Nothing more is queued, but control frames (the close) still go out.
  c.Publish(Bytes(1));
  c.PublishControl(Bytes(4));
  control.clear();
  messages.clear();
  ASSERT_TRUE(c.Take(control, messages));
  EXPECT_EQ(control.size(), 1u);
  EXPECT_TRUE(messages.empty());
}

TEST(Connection, WrittenBytesLeaveTheBacklog) {
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, 100);
  std::vector<Frame> control, messages;
  // Ten rounds pass 600 bytes through a bound of 100. Without the Written call, the second round
  // would already stand at 120.
  for (int i = 0; i < 10; ++i) {
    c.Publish(Bytes(60));
    ASSERT_TRUE(c.Take(control, messages));
    c.Written(60);
    messages.clear();
    EXPECT_FALSE(c.Take(control, messages));
  }
  EXPECT_FALSE(c.SlowConsumer());
}

TEST(Connection, OnlyTheFirstFailedWriteIsLogged) {
  auto socket = std::make_shared<CountingSocket>();
  Connection c("1.2", socket, 100);
  // Marked before the first Publish, so that the logged error is the close and not the later
  // broken pipe.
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

}  // namespace
}  // namespace tarvic::connection
