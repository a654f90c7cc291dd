#include "server/readiness.hpp"

#include "server/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvic::server {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

boost::asio::awaitable<void> WaitThenAnnounce(std::function<bool()> joined, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (joined && !joined() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  Notify("READY=1");
}

}  // namespace

void AnnounceReady(boost::asio::io_context& context, std::function<bool()> joined, std::chrono::milliseconds bound) {
  boost::asio::co_spawn(context, WaitThenAnnounce(std::move(joined), bound), boost::asio::detached);
}

}  // namespace tarvic::server
