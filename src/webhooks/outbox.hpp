#pragma once

// An application's webhooks that do not simply go out one by one while
// their caller waits: the batch being formed (the `batch` switch), and the
// requests that failed and wait to be tried again (the `retry` switch).
//
// An outbox lives as long as its application (for the process); each of
// its requests runs on the worker that queued it. Every request goes to the
// application's destination as it stands when the request is made: after a
// reload that changed the URL or the secret, what waits goes to the new URL,
// signed with the new secret, and nothing waits once webhooks are off.
//
// Memory is bounded: past `waitingEvents` events or `waitingBytes` encoded
// bytes in the outbox, the requests that wait longest for a retry are
// dropped, and counted.

#include "logging/limit.hpp"
#include "webhooks/webhooks.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvic::webhooks {

using OutboxClock = std::chrono::steady_clock;

struct OutboxLimits {
  std::size_t batchEvents = 50;                 // a batch is posted once it holds this many events,
  std::chrono::milliseconds batchWindow{1000};  // or this long after its first one
  std::chrono::milliseconds firstRetry{1000};   // the first wait after a failure; each further one doubles,
  std::chrono::milliseconds longestWait{60000};  // up to this
  std::chrono::milliseconds retryFor{300000};   // from the first attempt; then the request is dropped
  std::size_t waitingEvents = 10000;            // events in the outbox at most,
  std::size_t waitingBytes = 16 << 20;          // and their encoded bytes
  std::chrono::milliseconds attemptLimit = maxTimeout;  // one request
};

// When a request first tried at `first` that failed at `now` is tried
// again: `wait` is the wait before the failed attempt (0 after the first
// one) and becomes the next. The last attempt is made when the retry time
// ends; nullopt once it has.
std::optional<OutboxClock::time_point> NextAttempt(const OutboxLimits& limits, OutboxClock::time_point first,
                                                   OutboxClock::time_point now, std::chrono::milliseconds& wait);

class Outbox {
 public:
  // The application's destination as it stands.
  using Current = std::function<std::shared_ptr<const Destination>()>;
  // How one request is made (PostEvents; tests put a fake in its place).
  using Poster = std::function<boost::asio::awaitable<Attempt>(std::chrono::milliseconds, const Destination&,
                                                               const std::vector<hookEvent>&, std::int64_t)>;

  explicit Outbox(Current current, OutboxLimits limits = {}, Poster post = PostEvents);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Puts an event into the batch being formed, which is posted on
  // `executor` once full or at the end of its window. Any thread.
  void Add(const boost::asio::any_io_executor& executor, hookEvent event);
  // Posts one event at once, the caller waiting as for DeliverHook; when
  // the attempt fails and the destination retries, the event waits here to
  // be tried again.
  boost::asio::awaitable<void> Send(hookEvent event);
  // For a shutdown: the batch being formed is posted now, and each request
  // waiting for a retry is tried now (once; then it waits as before).
  void Flush();
  // Events in the outbox: queued, being posted in a batch, or waiting to be
  // tried again.
  std::size_t Pending() const;

 private:
  struct Delivery;
  using Listed = std::list<std::shared_ptr<Delivery>>;

  std::shared_ptr<Delivery> TakeBatch();  // under lock_
  // Drops the oldest waiting requests while over the bounds; under lock_.
  void Overflow(const Destination& destination);
  void Drop(const std::shared_ptr<Delivery>& delivery);  // under lock_
  // Takes a delivery out of the bounds' counts and the waiting list; under lock_.
  void ForgetLocked(Delivery& delivery);
  boost::asio::awaitable<void> FlushLater(std::uint64_t batch);
  // Tries a request until it succeeds or is given up; `failed`: its first
  // attempt has been made already.
  boost::asio::awaitable<void> Run(std::shared_ptr<Delivery> delivery, bool failed);
  // Posts the request once, as the settings stand now (`error`: what went
  // wrong); true when it needs no retry: it went through, or webhooks or
  // their retries are off.
  boost::asio::awaitable<bool> Post(const Delivery& delivery, std::string& error);
  // Waits until `at`; false when the request was dropped meanwhile.
  boost::asio::awaitable<bool> Wait(std::shared_ptr<Delivery> delivery, OutboxClock::time_point at);
  void Finish(const std::shared_ptr<Delivery>& delivery);

  const Current current_;
  const OutboxLimits limits_;
  const Poster post_;

  mutable std::mutex lock_;
  std::vector<hookEvent> batch_;
  std::size_t batchBytes_ = 0;
  std::uint64_t batchNumber_ = 0;  // counts the batches begun
  boost::asio::any_io_executor batchExecutor_;
  Listed waiting_;                 // requests that failed, by the time of their first failure
  std::size_t events_ = 0;         // in the outbox, and their bytes
  std::size_t bytes_ = 0;
  // One line a minute at most: the bound keeps being met while the
  // endpoint stays down.
  logging::LineLimit overflowLog_{"webhook overflow", google::GLOG_ERROR, 1, std::chrono::minutes(1)};
};

}  // namespace tarvic::webhooks
