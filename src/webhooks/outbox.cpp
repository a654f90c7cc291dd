/*
 * Queues webhook events in batches and retries failed requests with growing waits. Add collects
 * events until the batch is full, its window ends in FlushLater, or Flush takes it; the batch then
 * becomes a Delivery driven by Run. Send tries a single event first and hands it to Run only if it
 * must be retried. Run alternates Post and Wait until the request is done, expired or dropped by
 * Overflow. The batch, the waiting list and the counts are guarded by lock_, which is not held
 * across a suspension.
 */
#include "webhooks/outbox.hpp"

#include "logging/limit.hpp"
#include "logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace tarvic::webhooks {

namespace asio = boost::asio;

std::optional<OutboxClock::time_point> NextAttempt(const OutboxLimits& limits, OutboxClock::time_point first,
                                                   OutboxClock::time_point now, std::chrono::milliseconds& wait) {
  const auto end = first + limits.retryFor;
  if (now >= end) return std::nullopt;
  // With the default limits the waits are 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is capped.
  wait = wait.count() == 0 ? limits.firstRetry : std::min(wait * 2, limits.longestWait);
  // A failure 290 s after the first attempt with a 60 s wait is retried at 300 s, not 350. If that
  // fails too, `now` has reached `end` and nullopt follows.
  return std::min<OutboxClock::time_point>(now + wait, end);
}

// One request: its events, as they go out each time it is tried.
struct Outbox::Delivery {
  // Unchanged once the request runs, so Post reads the events without the lock. The flags and
  // `timer` below change under lock_ only.
  std::vector<hookEvent> events;
  std::size_t bytes = 0;
  std::int64_t timeMs = 0;  // when the request was made first: its every attempt carries the same body
  OutboxClock::time_point first;
  std::chrono::milliseconds wait{0};
  asio::any_io_executor executor;
  std::shared_ptr<asio::steady_timer> timer;  // while it waits for its next attempt
  bool counted = false;                       // in events_ and bytes_
  bool listed = false;                        // in waiting_, at `where`
  Listed::iterator where;
  bool dropped = false;
  bool hurried = false;  // a shutdown has cut its wait short once
};

namespace {

// The wait of a request is cut short on the request's own worker, which
// alone touches its timer.
void Wake(const asio::any_io_executor& executor, std::shared_ptr<asio::steady_timer> timer) {
  // The handler owns the timer, which Wait may have let go of by the time it runs; cancelling is
  // then harmless.
  asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
}

}  // namespace

Outbox::Outbox(Current current, OutboxLimits limits, Poster post)
    : current_(std::move(current)), limits_(limits), post_(std::move(post)) {}

std::size_t Outbox::Pending() const {
  std::lock_guard hold(lock_);
  return events_;
}

std::shared_ptr<Outbox::Delivery> Outbox::TakeBatch() {
  auto delivery = std::make_shared<Delivery>();
  // The events stay counted in events_ and bytes_, as they only move from the batch to a request.
  // The clear afterwards puts the moved-from vector into a known state.
  delivery->events = std::move(batch_);
  delivery->bytes = batchBytes_;
  delivery->timeMs = NowMs();
  delivery->first = OutboxClock::now();
  delivery->executor = batchExecutor_;
  delivery->counted = true;
  batch_.clear();
  batchBytes_ = 0;
  return delivery;
}

void Outbox::Add(const asio::any_io_executor& executor, hookEvent event) {
  // Measured before the event is moved away, and outside the lock.
  const std::size_t size = EncodedSize(event);
  auto destination = current_();
  std::shared_ptr<Delivery> full;
  std::uint64_t begun = 0;
  {
    std::lock_guard hold(lock_);
    if (batch_.empty()) {
      // Nonzero only for the event that opens a batch, so each batch starts one timer at most.
      begun = ++batchNumber_;
      batchExecutor_ = executor;
    }
    batch_.push_back(std::move(event));
    batchBytes_ += size;
    ++events_;
    bytes_ += size;
    if (batch_.size() >= limits_.batchEvents) full = TakeBatch();
    Overflow(*destination);
  }
  // A batch posted by its count leaves its timer nothing to do.
  if (begun && !full) asio::co_spawn(executor, FlushLater(begun), asio::detached);
  // Runs on the executor of the batch's first event, which may differ from this caller's. Spawned
  // after the lock is released, because Run takes it again.
  if (full) asio::co_spawn(full->executor, Run(full, false), asio::detached);
}

asio::awaitable<void> Outbox::FlushLater(std::uint64_t batch) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limits_.batchWindow);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::shared_ptr<Delivery> delivery;
  {
    std::lock_guard hold(lock_);
    // If batch 7 went out by its count, this timer finds either number 8 or, with none begun
    // since, number 7 and an empty batch. In both cases it has nothing to post.
    if (batchNumber_ != batch || batch_.empty()) co_return;
    delivery = TakeBatch();
  }
  co_await Run(std::move(delivery), false);
}

void Outbox::Flush() {
  std::shared_ptr<Delivery> batch;
  {
    std::lock_guard hold(lock_);
    if (!batch_.empty()) batch = TakeBatch();
    for (const auto& waiting : waiting_) {
      // No timer means that the request is being posted right now. One already hurried keeps its
      // normal wait when Flush is called again.
      if (!waiting->timer || waiting->hurried) continue;
      waiting->hurried = true;
      Wake(waiting->executor, waiting->timer);
    }
  }
  if (batch) asio::co_spawn(batch->executor, Run(batch, false), asio::detached);
}

asio::awaitable<void> Outbox::Send(hookEvent event) {
  auto delivery = std::make_shared<Delivery>();
  delivery->events.push_back(std::move(event));
  delivery->timeMs = NowMs();
  delivery->first = OutboxClock::now();
  delivery->executor = co_await asio::this_coro::executor;
  std::string error;
  // The first attempt is not counted against the bounds; only an event that needs a retry enters
  // the outbox.
  if (co_await Post(*delivery, error)) co_return;
  delivery->bytes = EncodedSize(delivery->events.front());
  {
    std::lock_guard hold(lock_);
    delivery->counted = true;
    ++events_;
    bytes_ += delivery->bytes;
  }
  // The caller goes on; the retries are the outbox's.
  asio::co_spawn(delivery->executor, Run(delivery, true), asio::detached);
}

asio::awaitable<bool> Outbox::Post(const Delivery& delivery, std::string& error) {
  // Fetched for each attempt, so a retry follows changed settings; the pointer keeps this
  // destination alive during the post.
  auto destination = current_();
  Attempt attempt = co_await post_(limits_.attemptLimit, *destination, delivery.events, delivery.timeMs);
  LogUndelivered(attempt);
  error = attempt.error;
  co_return attempt.success || attempt.disabled || !destination->retry;
}

asio::awaitable<void> Outbox::Run(std::shared_ptr<Delivery> delivery, bool failed) {
  std::string error;
  for (;;) {
    if (!failed) {
      const bool done = co_await Post(*delivery, error);
      if (done) break;
    }
    failed = false;
    auto next = NextAttempt(limits_, delivery->first, OutboxClock::now(), delivery->wait);
    if (!next) {
      auto destination = current_();
      LOG(ERROR) << "webhook: gave up " << delivery->events.size() << " events of app " << destination->appName
                 << " after retrying for " << std::chrono::duration_cast<std::chrono::seconds>(limits_.retryFor).count()
                 << " s" << (error.empty() ? std::string() : ": " + error);
      core::Counters::Add(destination->counters->webhookEventsExpired, delivery->events.size());
      break;
    }
    // A dropped request has already been taken out of the counts and the list, so Finish is
    // skipped.
    if (!co_await Wait(delivery, *next)) co_return;
    core::Counters::Add(current_()->counters->webhookRetries);
  }
  Finish(delivery);
}

asio::awaitable<bool> Outbox::Wait(std::shared_ptr<Delivery> delivery, OutboxClock::time_point at) {
  auto timer = std::make_shared<asio::steady_timer>(delivery->executor, at);
  {
    std::lock_guard hold(lock_);
    if (delivery->dropped) co_return false;
    delivery->timer = timer;
    // Listed at its first failure and left in place during later attempts, which keeps the list in
    // order of first failure.
    if (!delivery->listed) {
      delivery->where = waiting_.insert(waiting_.end(), delivery);
      delivery->listed = true;
    }
    // May drop this very request, now that it has a timer; hence the second check.
    Overflow(*current_());
    if (delivery->dropped) co_return false;
  }
  // Ends at its time or by a cancel from Flush or Drop; `dropped` tells the last case apart.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard hold(lock_);
  // Marks the request as being posted, so that Overflow and Flush pass over it.
  delivery->timer.reset();
  co_return !delivery->dropped;
}

void Outbox::Drop(const std::shared_ptr<Delivery>& delivery) {
  delivery->dropped = true;
  ForgetLocked(*delivery);
  if (delivery->timer) Wake(delivery->executor, delivery->timer);
}

void Outbox::ForgetLocked(Delivery& delivery) {
  // The flags make a second call harmless: the unsigned counts are reduced once per request, and
  // the list node is erased once.
  if (delivery.counted) {
    events_ -= delivery.events.size();
    bytes_ -= delivery.bytes;
    delivery.counted = false;
  }
  if (delivery.listed) {
    waiting_.erase(delivery.where);
    delivery.listed = false;
  }
}

void Outbox::Overflow(const Destination& destination) {
  std::size_t dropped = 0;
  // With a bound of 10000 and 10030 events held, dropping the oldest request of 50 leaves 9980 and
  // ends the loop. Events in the forming batch count too but are not dropped here.
  for (auto it = waiting_.begin(); it != waiting_.end() && (events_ > limits_.waitingEvents || bytes_ > limits_.waitingBytes);) {
    // The copy keeps the request alive and the iterator moves on first, because Drop erases its
    // list node.
    auto delivery = *it++;
    if (!delivery->timer) continue;  // being posted: its outcome decides
    dropped += delivery->events.size();
    Drop(delivery);
  }
  if (dropped > 0) {
    core::Counters::Add(destination.counters->webhookEventsOverflowed, dropped);
    TARVIC_LOG_LIMITED(overflowLog_) << "webhook: dropped the oldest " << dropped
                                     << " events waiting for a retry for app " << destination.appName << ": more than "
                                     << limits_.waitingEvents << " events or " << limits_.waitingBytes
                                     << " bytes waiting";
  }
}

void Outbox::Finish(const std::shared_ptr<Delivery>& delivery) {
  std::lock_guard hold(lock_);
  ForgetLocked(*delivery);
}

}  // namespace tarvic::webhooks
