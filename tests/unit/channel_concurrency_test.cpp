// Many sockets subscribing, publishing, sending client events and leaving
// one channel at once, on several worker threads: the tables must end
// consistent. Run under ThreadSanitizer in CI.

#include "app/app.hpp"
#include "connection/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvic {
namespace {

// One socket's life: connect, subscribe and publish for a number of rounds, then disconnect. The
// strings are taken by value because the coroutine first runs when its context does, after the
// caller's temporaries are gone; application and done are references and must outlive it.
boost::asio::awaitable<void> Churn(app::Application& application, std::string socketID, std::string channelName,
                                   int rounds, std::atomic<int>& done) {
  auto connection = connection::New(socketID, {}, nullptr, 1 << 30);
  application.Connect(connection);
  for (int i = 0; i < rounds; ++i) {
    std::string name = i % 2 ? channelName : "private-" + channelName;
    auto channel = application.FindOrCreateChannelByChannelID(name);
    std::string failed = co_await application.Subscribe(channel, connection, "");
    EXPECT_EQ(failed, "");
    events::Raw event;
    event.Event = "client-ping";
    event.Channel = name;
    event.Data = R"({"i":1})";
    std::string missing;
    if (auto current = application.FindChannelByChannelID(name, missing)) {
      co_await application.Publish(current, event, socketID);
    }
    // Rounds 0, 3, 6 and so on leave, the rest stay subscribed, so later rounds also subscribe a
    // socket that is already in. With 40 rounds the plain channel is last left in round 39, but
    // the private one is joined again in round 38 and stays for Disconnect to clear.
    if (i % 3 == 0) {
      std::string error;
      if (auto current = application.FindChannelByChannelID(name, error)) co_await application.Unsubscribe(current, connection);
    }
  }
  co_await application.Disconnect(socketID);
  ++done;
}

TEST(ChannelConcurrency, SubscribersComeAndGoFromManyThreads) {
  auto application = app::NewApplication("c", "1", "k", "s", false, true, true, /*webHooks=*/false, "");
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
  // Started once every coroutine is queued, since run() returns as soon as its context has no
  // work.
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
  for (auto& t : threads) t.join();

  // detached drops what a coroutine throws, so a Churn cut short shows up here as a count below 4
  // * 25 = 100.
  EXPECT_EQ(done.load(), kThreads * kSocketsPerThread);
  EXPECT_EQ(application->ConnectionCount(), 0u);
  EXPECT_TRUE(application->Channels().empty()) << "every emptied channel left the table";
  std::string error;
  EXPECT_EQ(application->FindChannelByChannelID("shared", error), nullptr);
}

}  // namespace
}  // namespace tarvic
