#pragma once

// A latency histogram that any thread may add to without a lock: a count
// per bucket and a sum of nanoseconds, each a relaxed atomic, so one
// observation costs a few compares and two atomic additions. Buckets are
// counted apart and made cumulative only when the metrics listener renders
// them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::metrics {

class Histogram {
 public:
  // `bounds`: the buckets' upper bounds in seconds, ascending; a bucket
  // above the last (+Inf) is added.
  explicit Histogram(std::span<const double> bounds);

  void Observe(std::chrono::nanoseconds took) {
    std::int64_t ns = took.count();
    std::size_t i = 0;
    while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
  }

  // Appends the family's samples for one label set: NAME_bucket{LABELS,le=...}
  // cumulative up to +Inf, NAME_sum in seconds and NAME_count, the count
  // equal to the +Inf bucket. `labels` is empty or `a="x",b="y"`.
  void Render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundsNs_;
  std::vector<std::atomic<std::uint64_t>> counts_;  // one per bound, then +Inf
  std::atomic<std::uint64_t> sumNs_{0};
};

// A bound or a sum in Prometheus text: the shortest form that reads back.
std::string FormatSeconds(double seconds);

}  // namespace tarvic::metrics
