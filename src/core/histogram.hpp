#pragma once

// A latency histogram that any thread may add to without a lock: a count
// per bucket and a sum of nanoseconds in a row of sharded counters, so that
// one observation costs a few compares and two relaxed atomic additions to
// the thread's own cache line. Buckets are counted apart and made
// cumulative only when read, by the metrics listener.

#include "core/sharded_counts.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvic::core {

class Histogram {
 public:
  // `bounds`: the buckets' upper bounds in seconds, ascending; a bucket
  // above the last (+Inf) is added. A value on a bound counts in its bucket.
  explicit Histogram(std::span<const double> bounds);

  void Observe(std::chrono::nanoseconds took) {
    std::int64_t ns = took.count();
    std::size_t i = 0;
    while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
    counts_.Add(i);
    counts_.Add(SumIndex(), ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  }

  struct Snapshot {
    // Observations at most each bound, then all of them (+Inf): each
    // bucket read once, so they never fall and the last is the count,
    // even while other threads add.
    std::vector<std::uint64_t> cumulative;
    double sumSeconds = 0;
  };
  Snapshot Read() const;

  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::size_t SumIndex() const { return boundsNs_.size() + 1; }

  std::vector<double> bounds_;
  std::vector<std::int64_t> boundsNs_;
  ShardedCounts counts_;  // one per bound, then +Inf, then the sum in nanoseconds
};

}  // namespace tarvic::core
