#include "core/histogram.hpp"

#include <cmath>

namespace tarvic::core {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(bounds.size() + 1) {
  for (double b : bounds_) boundsNs_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::uint64_t total = 0;
  for (const auto& count : counts_) {
    total += count.load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace tarvic::core
