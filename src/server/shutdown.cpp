/*
 * Waits for a stop signal in a coroutine, drains the server and ends the process with _exit. New
 * work is cut off first, then sockets, requests and webhooks are waited for, and only then does
 * `leave` run. Both waits poll on a timer, which yields to the executor so that the work they wait
 * for can go on there. They share one deadline.
 */
#include "server/shutdown.hpp"

#include "app/app.hpp"
#include "app/store.hpp"
#include "http/http_server.hpp"
#include "logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <csignal>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the address sanitizer, while Clang answers through __has_feature. That
// test is nested because a preprocessor without __has_feature could not parse the call.
#define TARVIC_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVIC_LEAK_CHECK 1
#endif
#endif
#ifdef TARVIC_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace tarvic::server {

namespace asio = boost::asio;

namespace {

// Goes from true to false once and never back; the reload handler reads it through Serving.
std::atomic<bool> serving{true};

std::size_t OpenSockets(const app::Storage& store) {
  std::size_t open = 0;
  for (const auto& application : store.Applications()) open += application->ConnectionCount();
  return open;
}

// Sends what waits in the applications' outboxes now (held removals on a
// node alone, batches, one early retry each), and returns how many webhook
// events are still to go.
std::size_t FlushWebhooks(const app::Storage& store, const asio::any_io_executor& executor) {
  // Each call sends as well as counts, so calling it again in a loop is what moves the remaining
  // events along.
  std::size_t pending = 0;
  for (const auto& application : store.Applications()) {
    application->FlushWebhooks(executor);
    pending += application->PendingWebhooks();
  }
  return pending;
}

// Listeners, store and `leave` are taken by value: the coroutine outlives the call that starts it,
// and references could dangle.
asio::awaitable<void> AwaitSignals(std::vector<std::shared_ptr<http::Listener>> listeners,
                                   std::shared_ptr<app::Storage> store, std::chrono::seconds deadline,
                                   std::function<asio::awaitable<void>()> leave) {
  auto executor = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM);
  auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  LOG(INFO) << "Shutting down on signal " << signal;
  // Cleared before the drain, so that a SIGHUP arriving during it cannot add or change
  // applications.
  serving.store(false);
  // A second signal does not wait.
  signals->async_wait([signals](boost::system::error_code e, int) {
    if (e) return;
    logging::Flush();
    ::_exit(1);
  });
  for (const auto& listener : listeners) http::Stop(*listener);
  for (const auto& application : store->Applications()) application->CloseConnections(core::kCloseServerShutdown);

  // Fixed once for both loops: with a deadline of 10 s of which the first loop uses 4, `leave` has
  // 6. If the first uses all 10, `leave` is still started but not waited for.
  auto until = std::chrono::steady_clock::now() + deadline;
  asio::steady_timer timer(executor);
  // FlushWebhooks stands last on purpose: `||` stops at the first true term, so it is reached only
  // when no socket, request or detached run is left. Moved forward, it would send on every pass
  // while closing sockets may still add events.
  while (std::chrono::steady_clock::now() < until &&
         (OpenSockets(*store) > 0 || http::RequestsInFlight() > 0 || app::DetachedWebhookRuns() > 0 ||
          FlushWebhooks(*store, executor) > 0)) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::size_t left = OpenSockets(*store);
  if (left > 0) LOG(INFO) << "Shutdown deadline passed with " << left << " sockets open";
  if (leave) {
    // Shared with the completion handler, so the flag does not depend on this block's lifetime.
    // The handler ignores the exception it is given: a `leave` that throws counts as done.
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, leave(), [done](std::exception_ptr) { done->store(true); });
    // The webhooks of what the leave changed run detached.
    while (std::chrono::steady_clock::now() < until &&
           (!done->load() || app::DetachedWebhookRuns() > 0 || FlushWebhooks(*store, executor) > 0)) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Runs whether or not time is left, as a last attempt to send; a count of zero logs nothing.
  if (std::size_t undelivered = FlushWebhooks(*store, executor))
    LOG(ERROR) << "Shutdown deadline passed with " << undelivered << " webhook events not delivered";
  LOG(INFO) << "Shutdown complete";
  logging::Flush();
#ifdef TARVIC_LEAK_CHECK
  // _exit skips the sanitizer's leak check at exit: run it here, so that a
  // leak fails the run (the check ends the process when it finds one).
  __lsan_do_leak_check();
#endif
  ::_exit(0);
}

}  // namespace

bool Serving() { return serving.load(); }

void HandleShutdownSignals(asio::io_context& context, std::vector<std::shared_ptr<http::Listener>> listeners,
                           std::shared_ptr<app::Storage> store, std::chrono::seconds deadline,
                           std::function<asio::awaitable<void>()> leave) {
  // Returns at once; the waiting starts when the context runs.
  asio::co_spawn(context, AwaitSignals(std::move(listeners), std::move(store), deadline, std::move(leave)),
                 asio::detached);
}

}  // namespace tarvic::server
