// Sockets joining a big cache channel on several workers while events are
// published through the application from another thread: each socket gets
// its reply, then the cached event or the miss, then every later event,
// each once and in order. Run under ThreadSanitizer in CI.

#include "app/app.hpp"
#include "core/connection.hpp"
#include "core/wake_queue.hpp"
#include "recording_socket.hpp"
#include "app_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace tarvic {
namespace {

using testing_sockets::NewSocket;
using testing_sockets::RecordingSocket;

TEST(CacheChannelConcurrency, AJoinRacingPublishesGetsEachEventOnceAfterTheCache) {
  auto application = app::NewApplication(test::AppEntry("1"));
  constexpr int kWorkers = 3, kSockets = 30, kEvents = 300;
  std::vector<std::unique_ptr<boost::asio::io_context>> workers;
  for (int w = 0; w < kWorkers; ++w) workers.push_back(std::make_unique<boost::asio::io_context>(1));
  std::vector<std::shared_ptr<RecordingSocket>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    auto& worker = *workers[i % kWorkers];
    auto socket = NewSocket("1." + std::to_string(i), worker);
    application->Connect(socket->connection);
    sockets.push_back(socket);
  }

  std::atomic<bool> published{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      auto& worker = *workers[w];
      auto guard = boost::asio::make_work_guard(worker);
      // This worker's sockets join one by one while the events go out.
      for (int i = w; i < kSockets; i += kWorkers) {
        boost::asio::co_spawn(
            worker,
            [&application, c = sockets[i]->connection]() -> boost::asio::awaitable<void> {
              auto channel = application->FindOrCreateChannelByChannelID("cache-big");
              EXPECT_EQ(co_await application->Subscribe(channel, c, ""), "");
            },
            boost::asio::detached);
        worker.run_for(std::chrono::microseconds(300));
      }
      while (!published.load()) worker.run_for(std::chrono::milliseconds(5));
      guard.reset();
      worker.restart();
      worker.run();
    });
  }
  boost::asio::io_context publisher;
  boost::asio::co_spawn(
      publisher,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 1; i <= kEvents; ++i) {
          protocol::Raw event;
          event.Event = "e";
          event.Channel = "cache-big";
          event.Data = "{\"i\":" + std::to_string(i) + "}";
          auto channel = application->FindOrCreateChannelByChannelID("cache-big");
          EXPECT_EQ(co_await application->Publish(channel, event, ""), "");
        }
      },
      boost::asio::detached);
  publisher.run();
  published = true;
  for (auto& t : threads) t.join();

  const std::regex number(R"re(i\\?":(\d+))re");
  for (int s = 0; s < kSockets; ++s) {
    std::lock_guard hold(sockets[s]->lock);
    const auto& got = sockets[s]->messages;
    ASSERT_GE(got.size(), 2u) << "socket " << s;
    EXPECT_NE(got[0].find("pusher_internal:subscription_succeeded"), std::string::npos) << got[0];
    std::vector<int> numbers;
    std::size_t from = 1;
    if (got[1].find("pusher:cache_miss") != std::string::npos) from = 2;
    for (std::size_t k = from; k < got.size(); ++k) {
      std::smatch found;
      ASSERT_TRUE(std::regex_search(got[k], found, number)) << got[k];
      numbers.push_back(std::stoi(found[1]));
    }
    ASSERT_FALSE(numbers.empty()) << "socket " << s << " got neither the cache nor the events";
    const int first = from == 2 ? 1 : numbers.front();
    std::vector<int> expected;
    for (int i = first; i <= kEvents; ++i) expected.push_back(i);
    EXPECT_EQ(numbers, expected) << "socket " << s;
  }
}

}  // namespace
}  // namespace tarvic
