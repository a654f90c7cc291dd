/*
 * Publishes from several threads against two worker loops and counts what each socket takes, so a
 * frame lost or taken twice shows as a wrong total. A publish leads through the worker's wake
 * queue to OnWake, which empties the connection into an atomic counter that the test thread polls.
 */
#include "core/connection.hpp"
#include "core/wake_queue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvic::core {
namespace {

// Takes everything queued each time it is woken, as a socket's writer does.
struct DrainingSocket final : Socket {
  Connection* connection = nullptr;
  std::atomic<std::size_t> frames{0};
  void OnWake() override {
    std::vector<Frame> control, messages;
    std::size_t written = 0;
    // Each call reports the bytes of the batch taken just before, zero at first, and the loop runs
    // until Take returns false.
    while (connection->Take(control, messages, written)) {
      written = 0;
      for (const auto& f : messages) written += f->size();
      frames += messages.size();
      control.clear();
      messages.clear();
    }
  }
  void Shutdown(std::uint16_t, bool) override {}
};

// Publishers on several threads fan out to sockets on two workers, in and
// out of batches: every frame is taken, none twice, and no wake-up is lost.
TEST(WakeQueueConcurrency, EveryFrameReachesItsWorker) {
  boost::asio::io_context workers[2];
  std::vector<std::jthread> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  // Without a guard, run() would return at once, as no work is posted before the first publish.
  for (auto& w : workers) guards.push_back(boost::asio::make_work_guard(w));
  for (auto& w : workers) loops.emplace_back([&w] { w.run(); });

  constexpr int kSockets = 64, kPublishers = 4, kRounds = 500;
  std::vector<std::shared_ptr<DrainingSocket>> sockets;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kSockets; ++i) {
    sockets.push_back(std::make_shared<DrainingSocket>());
    connections.push_back(std::make_unique<Connection>("1." + std::to_string(i), sockets.back(),
                                                       &WakeQueue::Of(workers[i % 2].get_executor()), 1u << 30));
    // Set before the publishers start, since OnWake uses the pointer without a check.
    sockets.back()->connection = connections.back().get();
  }
  Frame frame = MakeFrame("x");
  {
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int r = 0; r < kRounds; ++r) {
          // Odd publishers batch in even rounds and even publishers in odd ones, so batched and
          // plain publishing can overlap.
          if ((r + p) % 2) {
            WakeBatch batch;
            for (auto& c : connections) c->Publish(frame);
          } else {
            for (auto& c : connections) c->Publish(frame);
          }
        }
      });
    }
  }
  const std::size_t expected = std::size_t(kPublishers) * kRounds;
  // Up to 2000 waits of 5 ms give the workers about 10 s to reach 4 * 500 = 2000 frames a socket.
  for (int spin = 0; spin < 2000; ++spin) {
    bool all = true;
    for (auto& s : sockets) all = all && s->frames.load() == expected;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& s : sockets) EXPECT_EQ(s->frames.load(), expected);
  guards.clear();
  for (auto& w : workers) w.stop();
}

}  // namespace
}  // namespace tarvic::core
