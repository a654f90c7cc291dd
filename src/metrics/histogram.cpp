/*
 * Keeps each bound twice, in seconds for the le labels and in whole nanoseconds for comparing, and
 * writes the separately counted buckets as running totals.
 */
#include "metrics/histogram.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tarvic::metrics {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(bounds.size() + 1) {
  // Rounded rather than cut, since a product such as b * 1e9 may land just under the whole number
  // in binary.
  for (double b : bounds_) boundsNs_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
}

void Histogram::Render(std::string& out, std::string_view name, std::string_view labels) const {
  std::string_view comma = labels.empty() ? "" : ",";
  // One read of each bucket, so the buckets rise and +Inf equals the count
  // even while workers keep adding.
  std::uint64_t total = 0;
  // counts_ has one entry more than bounds_; that last index has no bound and becomes +Inf. Counts
  // 2, 3 and 1 render as 2, 5 and 6.
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    std::string le = i < bounds_.size() ? FormatSeconds(bounds_[i]) : "+Inf";
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, comma, le, total);
  }
  double sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  std::string braced = labels.empty() ? std::string() : fmt::format("{{{}}}", labels);
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braced, FormatSeconds(sum), name,
                 braced, total);
}

std::string FormatSeconds(double seconds) { return fmt::format("{}", seconds); }

}  // namespace tarvic::metrics
