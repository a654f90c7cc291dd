// The removal webhooks held for a return (delay_removals), on this node in
// a table and in a cluster under Redis keys, and what a shutdown does with
// the webhooks still waiting.

#include "app/app.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvic::app {

namespace asio = boost::asio;

std::shared_ptr<const webhooks::Destination> Application::CurrentDestination() const {
  auto settings = Current();
  return std::shared_ptr<const webhooks::Destination>(settings, &settings->Destination);
}

bool Application::Delaying() const {
  auto settings = Current();
  return settings->DelayRemovals() && settings->Destination.enabled;
}

bool Application::Returned(std::string_view channel, std::string_view user, bool vacated) {
  return held_.Cancel(channel, user, vacated);
}

void Application::HoldRemovals(const asio::any_io_executor& executor, std::string channel, bool userRemoved,
                               std::string user, bool vacated, std::string hold) {
  // The member's removal before the channel's, as they are sent without a
  // hold.
  std::vector<HeldRemoval> held;
  if (userRemoved) held.push_back(HeldRemoval{channel, std::move(user), false, 0});
  if (vacated) held.push_back(HeldRemoval{std::move(channel), {}, true, 0});
  if (held.empty()) return;
  if (hold.empty()) {
    for (auto& h : held) h.token = held_.Hold(h.channel, h.user, h.vacated);
  } else {
    heldInCluster_.fetch_add(held.size(), std::memory_order_acq_rel);
  }
  asio::co_spawn(executor, ReleaseHeld(std::move(held), std::move(hold)), asio::detached);
}

asio::awaitable<void> Application::ReleaseHeld(std::vector<HeldRemoval> held, std::string hold) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kRemovalDelay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (const auto& h : held) {
    bool send = false;
    if (hold.empty()) {
      send = held_.Release(h);
    } else {
      // Redis decides whether a join anywhere took the hold out; without
      // an answer the removal goes out, as a node alone would send it.
      std::optional<bool> released;
      if (cluster_) released = co_await cluster_->Release(*this, h.channel, h.user, h.vacated, hold);
      send = released.value_or(true);
    }
    if (!send) continue;
    if (h.vacated) {
      co_await hooks_.ChannelVacated(h.channel);
    } else {
      co_await hooks_.MemberRemoved(h.channel, h.user);
    }
  }
  if (!hold.empty()) heldInCluster_.fetch_sub(held.size(), std::memory_order_acq_rel);
}

void Application::FlushWebhooks(const asio::any_io_executor& executor) {
  auto held = held_.TakeAll();
  if (!held.empty()) {
    flushing_.fetch_add(1, std::memory_order_acq_rel);
    asio::co_spawn(
        executor,
        [](Application& self, std::vector<HeldRemoval> held) -> asio::awaitable<void> {
          for (const auto& h : held) {
            if (h.vacated) {
              co_await self.hooks_.ChannelVacated(h.channel);
            } else {
              co_await self.hooks_.MemberRemoved(h.channel, h.user);
            }
          }
        }(*this, std::move(held)),
        [this](std::exception_ptr) {
          flushing_.fetch_sub(1, std::memory_order_acq_rel);
          hooks_.Flush();
        });
  }
  hooks_.Flush();
}

std::size_t Application::PendingWebhooks() const {
  return hooks_.Pending() + held_.Size() + heldInCluster_.load(std::memory_order_acquire) +
         flushing_.load(std::memory_order_acquire);
}

}  // namespace tarvic::app
