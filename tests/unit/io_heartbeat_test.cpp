/*
 * Tests how a Heartbeat tells which workers have stopped turning. The first test passes its own
 * time points, so the bound is checked to the nanosecond without waiting. The second lets real
 * Workers beat on their own threads, blocks one of them and polls until it shows up as stalled and
 * later recovers.
 */
#include "io/heartbeat.hpp"

#include "io/workers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tarvic::http {
namespace {

using namespace std::chrono_literals;
using Clock = io::Heartbeat::Clock;
using Stalls = std::vector<io::Heartbeat::Stall>;

// The bound itself is still in time: an age of exactly 3s is no stall, one nanosecond more is.
// Construction counts as the first beat of each worker.
TEST(Heartbeat, AWorkerIsStalledOnceItsLastBeatIsOlderThanTheBound) {
  const Clock::time_point start{1000s};
  io::Heartbeat heartbeat(3, 3s, start);
  EXPECT_EQ(heartbeat.Stalled(start + 3s), Stalls{});
  EXPECT_EQ(heartbeat.Stalled(start + 3s + 1ns), (Stalls{{0, 3s + 1ns}, {1, 3s + 1ns}, {2, 3s + 1ns}}));

  heartbeat.Beat(0, start + 2s);
  heartbeat.Beat(2, start + 4s);
  // The ages are now 3s, 5s and 1s, so only worker 1 is over the bound; a second later they are
  // 4s, 6s and 2s, and worker 0 joins it.
  EXPECT_EQ(heartbeat.Stalled(start + 5s), (Stalls{{1, 5s}}));
  EXPECT_EQ(heartbeat.Stalled(start + 6s), (Stalls{{0, 4s}, {1, 6s}}));
}

// Waits, with a deadline far past any machine's pace, until `done` holds.
template <typename Check>
bool Eventually(Check done) {
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return false;
}

std::vector<unsigned> StalledWorkers(const io::Heartbeat& heartbeat) {
  std::vector<unsigned> workers;
  for (const auto& stall : heartbeat.Stalled(Clock::now())) workers.push_back(stall.worker);
  return workers;
}

// Threads at work: also run under the thread sanitizer.
TEST(HeartbeatConcurrency, AWorkerBlockedInAHandlerShowsAsStalledUntilItTurnsAgain) {
  // The bound is ten times the 20ms given to StartHeartbeat, so a short delay does not pass for a
  // stall.
  io::Heartbeat heartbeat(2, 200ms);
  io::Workers workers(2);
  io::StartHeartbeat(workers, heartbeat, 20ms);
  std::thread running([&] { workers.Run(); });

  std::promise<void> release;
  // Holds the thread of worker 1 inside a handler, so no beat of its own can run there, while
  // worker 0 goes on beating.
  boost::asio::post(workers.At(1), [blocked = release.get_future()] { blocked.wait(); });
  EXPECT_TRUE(Eventually([&] { return StalledWorkers(heartbeat) == std::vector<unsigned>{1}; }));

  release.set_value();
  EXPECT_TRUE(Eventually([&] { return StalledWorkers(heartbeat).empty(); }));

  // Run keeps its thread until the workers are stopped, so the join has to come second.
  workers.Stop();
  running.join();
}

}  // namespace
}  // namespace tarvic::http
