/*
 * Fans each happening out to the open watchers through a process-wide list that is copied and
 * replaced on change. Note walks a snapshot of that list and shares one encoded text among the
 * queues it reaches. Watch and Unwatch also mirror the list's size into the atomic count that
 * Watching() reads. A reader must call Take until a batch comes back empty, since only that arms
 * the next wake.
 */
#include "feed/feed.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarvic::feed {

namespace detail {
std::atomic<std::size_t> watchers{0};
}  // namespace detail

namespace {

using Watchers = std::vector<std::shared_ptr<Watcher>>;

// The registered watchers, replaced whole on each change: a note copies the
// pointer under the lock and walks the list without it.
struct Registry {
  std::mutex lock;
  std::shared_ptr<const Watchers> current = std::make_shared<const Watchers>();
};

Registry& Registered() {
  static Registry registry;
  return registry;
}

std::shared_ptr<const Watchers> Current() {
  Registry& r = Registered();
  std::lock_guard hold(r.lock);
  return r.current;
}

std::int64_t NowMs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

Watcher::Watcher(Filter filter, Bounds bounds, std::function<void()> wake)
    : filter_(std::move(filter)), bounds_(bounds), wake_(std::move(wake)) {}

void Watcher::Offer(const Text& text) {
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    // A text that lands exactly on the byte bound still fits: with 1048576 allowed and 1048000
    // queued, 576 more bytes go in and 577 are dropped.
    if (queue_.size() >= bounds_.happenings || bytes_ + text->size() > bounds_.bytes) {
      ++dropped_;
      return;
    }
    queue_.push_back(text);
    bytes_ += text->size();
    // Clearing the flag here gives one wake per empty Take, however many texts follow.
    wake = std::exchange(asleep_, false);
  }
  // Called after the lock is released, so a `wake` that leads straight to Take does not deadlock.
  if (wake) wake_();
}

Watcher::Batch Watcher::Take() {
  Batch batch;
  std::lock_guard hold(lock_);
  batch.texts.swap(queue_);
  batch.dropped = std::exchange(dropped_, 0);
  bytes_ = 0;
  asleep_ = batch.empty();
  return batch;
}

void Note(const Happening& happening) {
  // The snapshot keeps its watchers alive, so one may still be offered a text, and woken, just
  // after Unwatch returns.
  auto watchers = Current();
  Watcher::Text text;
  for (const auto& watcher : *watchers) {
    if (!Matches(watcher->filter(), happening)) continue;
    if (!text) text = std::make_shared<const std::string>(EventText(happening, NowMs()));
    watcher->Offer(text);
  }
}

std::shared_ptr<Watcher> Watch(Filter filter, std::function<void()> wake, Bounds bounds) {
  auto watcher = std::make_shared<Watcher>(std::move(filter), bounds, std::move(wake));
  Registry& r = Registered();
  std::lock_guard hold(r.lock);
  if (r.current->size() >= kMaxWatchers) return nullptr;
  auto next = std::make_shared<Watchers>(*r.current);
  next->push_back(watcher);
  r.current = std::move(next);
  // Stored under the registry's lock, so the count changes in the same order as the list.
  detail::watchers.store(r.current->size(), std::memory_order_relaxed);
  return watcher;
}

void Unwatch(const std::shared_ptr<Watcher>& watcher) {
  Registry& r = Registered();
  std::lock_guard hold(r.lock);
  auto next = std::make_shared<Watchers>(*r.current);
  std::erase(*next, watcher);
  r.current = std::move(next);
  detail::watchers.store(r.current->size(), std::memory_order_relaxed);
}

}  // namespace tarvic::feed
