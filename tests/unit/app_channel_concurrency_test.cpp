// Many sockets subscribing, publishing, sending client events and leaving
// one channel at once, on several worker threads: the tables must end
// consistent. Run under ThreadSanitizer in CI.

#include "app/app.hpp"
#include "core/connection.hpp"
#include "core/wake_queue.hpp"
#include "recording_socket.hpp"
#include "app_entry.hpp"
#include "publisher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>

namespace tarvic {
namespace {

using testing_sockets::NewSocket;
using testing_sockets::RecordingSocket;

boost::asio::awaitable<void> Churn(app::Application& application, std::string socketID, std::string channelName,
                                   int rounds, std::atomic<int>& done) {
  // Half the sockets are written by their worker, as the server's are.
  auto executor = co_await boost::asio::this_coro::executor;
  auto& worker = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
  std::shared_ptr<RecordingSocket> socket;
  std::shared_ptr<core::Connection> connection;
  if (socketID.back() % 2) {
    socket = NewSocket(socketID, worker);
    connection = socket->connection;
  } else {
    connection = core::NewConnection(socketID, {}, nullptr, 1 << 30);
  }
  application.Connect(connection);
  for (int i = 0; i < rounds; ++i) {
    std::string name = i % 2 ? channelName : "private-" + channelName;
    auto channel = application.FindOrCreateChannelByChannelID(name);
    std::string failed = co_await application.Subscribe(channel, connection, "");
    EXPECT_EQ(failed, "");
    protocol::Raw event;
    event.Event = "client-ping";
    event.Channel = name;
    event.Data = R"({"i":1})";
    std::string missing;
    if (auto current = application.FindChannelByChannelID(name, missing)) {
      if (auto sender = current->Find(socketID)) co_await application.PublishClientEvent(current, event, *sender);
    }
    if (i % 3 == 0) {
      std::string error;
      if (auto current = application.FindChannelByChannelID(name, error)) co_await application.Unsubscribe(current, connection);
    }
  }
  co_await application.Disconnect(socketID);
  ++done;
}

TEST(ChannelConcurrency, SubscribersComeAndGoFromManyThreads) {
  auto application = app::NewApplication(test::AppEntry("1"), std::make_shared<webhooks::Client>());
  constexpr int kThreads = 4, kSocketsPerThread = 25, kRounds = 40;
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (int t = 0; t < kThreads; ++t) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    for (int s = 0; s < kSocketsPerThread; ++s) {
      boost::asio::co_spawn(*contexts.back(),
                            Churn(*application, std::to_string(t) + "." + std::to_string(s), "shared", kRounds, done),
                            boost::asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(done.load(), kThreads * kSocketsPerThread);
  EXPECT_EQ(application->ConnectionCount(), 0u);
  EXPECT_TRUE(application->Channels().empty()) << "every emptied channel left the table";
  std::string error;
  EXPECT_EQ(application->FindChannelByChannelID("shared", error), nullptr);
}

// Past a few subscribers each worker queues a channel's messages on its own
// sockets: every socket still gets every message once, in order, and the
// sender of a client event none of its own.
TEST(ChannelConcurrency, ABigChannelDeliversThroughEachWorkerInOrder) {
  auto application = app::NewApplication(test::AppEntry("1"), std::make_shared<webhooks::Client>());
  constexpr int kWorkers = 3, kSockets = 30, kEvents = 200;
  auto workers = test::NewWorkers(kWorkers);
  auto channel = application->FindOrCreateChannelByChannelID("big");
  std::vector<std::shared_ptr<RecordingSocket>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    auto& worker = *workers[i % kWorkers];
    sockets.push_back(NewSocket("1." + std::to_string(i), worker));
    application->Connect(sockets.back()->connection);
    boost::asio::co_spawn(
        worker,
        [&application, channel, c = sockets.back()->connection]() -> boost::asio::awaitable<void> {
          std::string failed = co_await application->Subscribe(channel, c, "");
          EXPECT_EQ(failed, "");
        },
        boost::asio::detached);
  }
  for (auto& w : workers) w->run();

  test::PublishWhileWorkersRun(workers, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kEvents; ++i) {
      // Every tenth is a client event of socket 1.0, which must not get it.
      const bool client = i % 10 == 0;
      co_await application->Publish(channel, test::NumberedEvent("big", i, client ? "client-e" : "e"),
                                    client ? "1.0" : "");
    }
  });

  for (int s = 0; s < kSockets; ++s) {
    const std::vector<int> numbers = test::EventNumbers(sockets[s]->messages);
    std::vector<int> expected;
    for (int i = 0; i < kEvents; ++i) {
      if (s != 0 || i % 10 != 0) expected.push_back(i);
    }
    EXPECT_EQ(numbers, expected) << "socket " << s;
  }
}

// A back end publishes on one connection, waits for the answer, and
// publishes the next event on another connection, served by another worker.
// The first publish hands its delivery over from inside the subscribers'
// own worker, which has not yet returned to its event loop when the second
// one comes: the sockets must still get the first event first.
TEST(ChannelConcurrency, EventsPublishedInTurnFromTwoWorkersArriveInOrder) {
  auto application = app::NewApplication(test::AppEntry("1"), std::make_shared<webhooks::Client>());
  boost::asio::io_context own(1), other(1);
  auto channel = application->FindOrCreateChannelByChannelID("big");
  std::vector<std::shared_ptr<RecordingSocket>> sockets;
  for (int i = 0; i < 10; ++i) {  // past the size at which deliveries go by worker
    sockets.push_back(NewSocket("1." + std::to_string(i), own));
    application->Connect(sockets.back()->connection);
    boost::asio::co_spawn(
        own,
        [&application, channel, c = sockets.back()->connection]() -> boost::asio::awaitable<void> {
          EXPECT_EQ(co_await application->Subscribe(channel, c, ""), "");
        },
        boost::asio::detached);
  }
  own.run();
  own.restart();

  auto publish = [&application, channel](int i) -> boost::asio::awaitable<void> {
    EXPECT_EQ(co_await application->Publish(channel, test::NumberedEvent("big", i), ""), "");
  };
  boost::asio::co_spawn(
      own,
      [&]() -> boost::asio::awaitable<void> {
        co_await publish(0);
        // The answer went out; the next publish runs on the other worker
        // before this one's task returns.
        boost::asio::co_spawn(other, publish(1), boost::asio::detached);
        std::thread([&other] { other.run(); }).join();
      },
      boost::asio::detached);
  own.run();

  for (const auto& socket : sockets) {
    EXPECT_EQ(test::EventNumbers(socket->messages), (std::vector<int>{0, 1})) << socket->connection->SocketID;
  }
}

}  // namespace
}  // namespace tarvic
