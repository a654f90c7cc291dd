/*
 * Runs one endless coroutine on each worker's own event loop, which stamps the time and sleeps for
 * a period. A blocked loop can't resume its coroutine, so its stamp ages until Stalled reports it.
 */
#include "io/heartbeat.hpp"

#include "io/workers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvic::io {

namespace asio = boost::asio;

Heartbeat::Heartbeat(unsigned count, Clock::duration bound, Clock::time_point now)
    : count_(count), bound_(bound), stamps_(new std::atomic<Clock::rep>[count]) {
  // Starting from `now` gives a worker whose loop has not run yet a full bound before it counts as
  // stalled.
  for (unsigned i = 0; i < count_; ++i) stamps_[i].store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void Heartbeat::Beat(unsigned worker, Clock::time_point now) {
  // Relaxed order is enough: each stamp stands alone and publishes no other data. The index is not
  // checked, so `worker` must be below the count.
  stamps_[worker].store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

std::vector<Heartbeat::Stall> Heartbeat::Stalled(Clock::time_point now) const {
  std::vector<Stall> stalled;
  for (unsigned i = 0; i < count_; ++i) {
    const Clock::time_point last{Clock::duration(stamps_[i].load(std::memory_order_relaxed))};
    if (now - last > bound_) stalled.push_back({i, now - last});
  }
  return stalled;
}

namespace {

asio::awaitable<void> BeatEvery(Heartbeat* heartbeat, unsigned worker, Heartbeat::Clock::duration period,
                                LateBeat late) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Heartbeat::Clock::time_point now = Heartbeat::Clock::now();
    heartbeat->Beat(worker, now);
    // The next beat is due a period after this one, so a delay shifts later beats instead of
    // causing a burst. With a 1 s period, a beat due at 1 s that runs at 1.3 s reports 0.3 s.
    timer.expires_at(now + period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (late) late(Heartbeat::Clock::now() - timer.expiry());
  }
}

}  // namespace

void StartHeartbeat(Workers& workers, Heartbeat& heartbeat, Heartbeat::Clock::duration period, LateBeat late) {
  for (unsigned i = 0; i < workers.size(); ++i) {
    // The heartbeat needs at least as many stamps as there are workers.
    asio::co_spawn(workers.At(i), BeatEvery(&heartbeat, i, period, late), asio::detached);
  }
}

}  // namespace tarvic::io
