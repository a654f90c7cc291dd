#pragma once

// The debug console's feed: the hook points of the server note what happens
// here, and every console stream open on the metrics listener is a watcher
// with a queue of its own.
//
// A hook point costs one relaxed load while no console is open:
//
//   if (feed::Watching()) feed::Note({.kind = ..., .appID = ...});
//
// builds nothing otherwise. With consoles open, a happening is encoded once,
// for all the watchers it matches, and queued for each; a queue is bounded
// (in happenings and in bytes), and a watcher whose queue is full loses what
// comes until its reader catches up, and is told how many it lost. Noting
// never blocks beyond two short locks and never waits for a reader.

#include "feed/happening.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvic::feed {

namespace detail {
extern std::atomic<std::size_t> watchers;
}  // namespace detail

// True while a console stream is open. Relaxed: a hook point may miss what
// happens just as a console opens.
inline bool Watching() { return detail::watchers.load(std::memory_order_relaxed) != 0; }

// Queues the happening for every watcher it matches. Called holding no
// other lock (core/lock_order.hpp).
void Note(const Happening& happening);

struct Bounds {
  std::size_t happenings = 4096;
  std::size_t bytes = 1 << 20;
};

// One console stream's queue, between the threads that note and the one
// reader that writes the stream.
class Watcher {
 public:
  using Text = std::shared_ptr<const std::string>;

  // `wake` is called, from whichever thread noted, when a happening arrives
  // for a reader that found the queue empty; it must not block.
  Watcher(Filter filter, Bounds bounds, std::function<void()> wake);

  const Filter& filter() const { return filter_; }

  // Queues `text`, or counts it as dropped when the queue is full.
  void Offer(const Text& text);

  struct Batch {
    std::vector<Text> texts;    // in the order noted
    std::uint64_t dropped = 0;  // lost after those, since the last batch
    bool empty() const { return texts.empty() && dropped == 0; }
  };
  // Everything queued. When there is nothing, the next Offer calls `wake`.
  Batch Take();

 private:
  const Filter filter_;
  const Bounds bounds_;
  const std::function<void()> wake_;
  std::mutex lock_;
  std::vector<Text> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool asleep_ = false;  // the reader found nothing and waits for `wake`
};

// At most this many console streams are open at once.
constexpr std::size_t kMaxWatchers = 16;

// A new watcher, registered until Unwatch; null when kMaxWatchers are open.
std::shared_ptr<Watcher> Watch(Filter filter, std::function<void()> wake, Bounds bounds = {});
void Unwatch(const std::shared_ptr<Watcher>& watcher);

}  // namespace tarvic::feed
