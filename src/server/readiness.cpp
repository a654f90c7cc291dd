/*
 * Holds back READY=1 in a coroutine that polls a predicate on the given io_context until it is
 * true or the time is up. The coroutine then sets a process-wide flag, which other code reads
 * through Announced.
 */
#include "server/readiness.hpp"

#include "server/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace tarvic::server {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

// The service manager's view is the process's: one start, one READY=1.
std::atomic<bool> announced{false};

boost::asio::awaitable<void> WaitThenAnnounce(std::function<bool()> joined, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // `joined` is tested for emptiness first, since calling an empty std::function throws. The
  // deadline is looked at between waits, so the notice can come about one poll late.
  while (joined && !joined() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  Notify("READY=1");
  // Set even if the datagram failed, as Notify reports nothing back.
  announced.store(true, std::memory_order_release);
}

}  // namespace

void AnnounceReady(boost::asio::io_context& context, std::function<bool()> joined, std::chrono::milliseconds bound) {
  boost::asio::co_spawn(context, WaitThenAnnounce(std::move(joined), bound), boost::asio::detached);
}

bool Announced() { return announced.load(std::memory_order_acquire); }

}  // namespace tarvic::server
