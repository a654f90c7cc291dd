// Sockets joining a big cache channel on several workers while events are
// published through the application from another thread: each socket gets
// its reply, then the cached event or the miss, then every later event,
// each once and in order. Run under ThreadSanitizer in CI.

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

#include <chrono>
#include <mutex>

namespace tarvic {
namespace {

using testing_sockets::NewSocket;
using testing_sockets::RecordingSocket;

TEST(CacheChannelConcurrency, AJoinRacingPublishesGetsEachEventOnceAfterTheCache) {
  auto application = app::NewApplication(test::AppEntry("1"), std::make_shared<webhooks::Client>());
  constexpr int kWorkers = 3, kSockets = 30, kEvents = 300;
  auto workers = test::NewWorkers(kWorkers);
  std::vector<std::shared_ptr<RecordingSocket>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    auto& worker = *workers[i % kWorkers];
    auto socket = NewSocket("1." + std::to_string(i), worker);
    application->Connect(socket->connection);
    sockets.push_back(socket);
  }

  // Each worker's sockets join one by one while the events go out.
  const auto join = [&](int w) {
    auto& worker = *workers[w];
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
  };
  const auto publish = [&]() -> boost::asio::awaitable<void> {
    for (int i = 1; i <= kEvents; ++i) {
      auto channel = application->FindOrCreateChannelByChannelID("cache-big");
      EXPECT_EQ(co_await application->Publish(channel, test::NumberedEvent("cache-big", i), ""), "");
    }
  };
  test::PublishWhileWorkersRun(workers, publish, join);

  for (int s = 0; s < kSockets; ++s) {
    std::lock_guard hold(sockets[s]->lock);
    const auto& got = sockets[s]->messages;
    ASSERT_GE(got.size(), 2u) << "socket " << s;
    EXPECT_NE(got[0].find("pusher_internal:subscription_succeeded"), std::string::npos) << got[0];
    const std::size_t from = got[1].find("pusher:cache_miss") != std::string::npos ? 2 : 1;
    std::size_t others = 0;
    const std::vector<int> numbers = test::EventNumbers(got, from, &others);
    ASSERT_EQ(others, 0u) << "socket " << s << " got a message that is not an event";
    ASSERT_FALSE(numbers.empty()) << "socket " << s << " got neither the cache nor the events";
    const int first = from == 2 ? 1 : numbers.front();
    std::vector<int> expected;
    for (int i = first; i <= kEvents; ++i) expected.push_back(i);
    EXPECT_EQ(numbers, expected) << "socket " << s;
  }
}

}  // namespace
}  // namespace tarvic
