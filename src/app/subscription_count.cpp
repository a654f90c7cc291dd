/*
 * Decides when a channel's subscription count is told: TellCount hands the count to its caller if
 * the channel allows it now, and CheckCount sleeps out a wait and sends it as a webhook.
 */
#include "app/app.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvic::app {

std::optional<std::size_t> Application::TellCount(const core::Channel& channel,
                                                  const boost::asio::any_io_executor& executor) {
  if (channel.IsPresence() || !Current()->SubscriptionCount) return std::nullopt;
  core::CountTold told = channel.TellCount(core::CountClock::now());
  // The run holds the channel through shared_from_this, so the channel outlives the wait.
  if (told.wait.count() > 0) DetachRun(executor, CheckCount(channel.shared_from_this(), told.wait));
  if (!told.told) return std::nullopt;
  return told.count;
}

boost::asio::awaitable<void> Application::CheckCount(std::shared_ptr<const core::Channel> channel,
                                                     core::CountClock::duration wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (wait.count() > 0) {
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Read anew after each sleep: a setting turned off meanwhile ends the run with nothing sent.
    if (!Current()->SubscriptionCount) co_return;
    core::CountTold told = channel->TellCount(core::CountClock::now(), /*check=*/true);
    wait = told.wait;
    if (told.told) co_await hooks_.SubscriptionCount(channel->ID, told.count);
  }
}

}  // namespace tarvic::app
