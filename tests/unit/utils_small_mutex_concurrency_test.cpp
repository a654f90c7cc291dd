// SmallMutex under contention: it guards a Connection's queue against every
// worker that publishes to it. "Concurrency" in the name puts these tests in
// the ThreadSanitizer stage too.

#include "utils/small_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvic::utils {
namespace {

// Runs `body(thread index)` on `threads` threads released at one moment, so
// that they reach the lock together.
template <class Body>
void RunTogether(int threads, Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
}

TEST(SmallMutexConcurrency, IncrementsUnderTheLockAreNeverLost) {
  // A plain read-modify-write that yields inside the hold now and then, so
  // that the other threads pile up as waiters and the sleeping path
  // (kContended, wait, notify) runs, not only the uncontended one.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  struct Case {
    const char* name;
    void (*lock)(SmallMutex&);
  };
  const Case cases[] = {
      {"lock", [](SmallMutex& m) { m.lock(); }},
      {"try_lock, then lock", [](SmallMutex& m) {
         if (!m.try_lock()) m.lock();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallMutex mutex;
    std::uint64_t counter = 0;  // not atomic: the lock is all that guards it
    RunTogether(kThreads, [&](int) {
      for (int i = 0; i < kRounds; ++i) {
        c.lock(mutex);
        std::uint64_t seen = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
        mutex.unlock();
      }
    });
    EXPECT_EQ(counter, std::uint64_t{kThreads} * kRounds);
  }
}

TEST(SmallMutexConcurrency, TryLockFailsWhileHeldAndSucceedsOnceReleased) {
  SmallMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  // Held: neither another thread nor the holder itself gets it.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool got = mutex.try_lock();
                if (got) mutex.unlock();
                return got;
              }).get());
  // A release after waiters slept leaves it free as well.
  mutex.lock();
  std::thread waiter([&] {
    mutex.lock();
    mutex.unlock();
  });
  std::this_thread::yield();
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(SmallMutexConcurrency, WaiterBlockedInLockRunsOnlyAfterTheHolderUnlocks) {
  SmallMutex mutex;
  std::atomic<bool> released{false};
  std::atomic<bool> entered{false};
  mutex.lock();
  std::thread waiter([&] {
    std::lock_guard hold(mutex);
    entered.store(true);
    EXPECT_TRUE(released.load()) << "the waiter got the lock while it was held";
  });
  // Long enough for the waiter to go to sleep in lock() on most runs; the
  // check does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  released.store(true);
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

TEST(SmallMutexConcurrency, WorksWithTheStandardLockTypes) {
  SmallMutex a, b;
  {
    std::lock_guard hold(a);
    EXPECT_FALSE(a.try_lock());
  }
  EXPECT_TRUE(a.try_lock());
  a.unlock();

  std::unique_lock later(a, std::defer_lock);
  EXPECT_FALSE(later.owns_lock());
  later.lock();
  EXPECT_TRUE(later.owns_lock());
  later.unlock();
  std::unique_lock attempt(a, std::try_to_lock);
  EXPECT_TRUE(attempt.owns_lock());
  attempt.unlock();

  // std::scoped_lock over two of them from two threads in opposite order:
  // its deadlock avoidance needs lock and try_lock to behave.
  RunTogether(2, [&](int t) {
    for (int i = 0; i < 5000; ++i) {
      if (t == 0) {
        std::scoped_lock both(a, b);
      } else {
        std::scoped_lock both(b, a);
      }
    }
  });
  EXPECT_TRUE(a.try_lock() && b.try_lock());
  a.unlock();
  b.unlock();
}

}  // namespace
}  // namespace tarvic::utils
