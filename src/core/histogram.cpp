/*
 * Converts the bounds to whole nanoseconds once, and sums the bucket counts into running totals at
 * each read.
 */
#include "core/histogram.hpp"

#include <cmath>

namespace tarvic::core {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(bounds.size() + 2) {
  for (double b : bounds_) boundsNs_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::uint64_t total = 0;
  // Stops before the sum's slot; bucket counts 2, 0 and 5 become 2, 2 and 7.
  for (std::size_t i = 0; i < SumIndex(); ++i) {
    total += counts_.Load(i);
    s.cumulative.push_back(total);
  }
  s.sumSeconds = static_cast<double>(counts_.Load(SumIndex())) / 1e9;
  return s;
}

}  // namespace tarvic::core
