// A log-linear histogram of nanosecond values in the manner of HdrHistogram:
// 64 linear sub-buckets per power of two, so a reported value is within
// about 1.6% of the true one, from 1 ns to 2^63 ns in a fixed 30 KiB array.
// Each worker thread records into its own; reports merge them. The bucket
// lower bounds go out in the JSON report so that bench/run can merge the
// histograms of several processes exactly.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

namespace bench {

class Histogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr std::uint64_t kSub = 1u << kSubBits;  // 64
  static constexpr std::size_t kBuckets = kSub + (64 - kSubBits) * kSub;

  static std::size_t Index(std::uint64_t v) {
    if (v < kSub) return std::size_t(v);
    int e = 63 - std::countl_zero(v);  // >= kSubBits
    std::uint64_t sub = (v >> (e - kSubBits)) - kSub;
    return std::size_t(kSub + std::uint64_t(e - kSubBits) * kSub + sub);
  }

  static std::uint64_t LowerBound(std::size_t i) {
    if (i < kSub) return i;
    std::uint64_t e = (i - kSub) / kSub + kSubBits;
    std::uint64_t sub = (i - kSub) % kSub;
    return (kSub + sub) << (e - kSubBits);
  }

  // The middle of the bucket: the value a percentile reports.
  static std::uint64_t Middle(std::size_t i) {
    if (i < kSub) return i;
    std::uint64_t e = (i - kSub) / kSub + kSubBits;
    std::uint64_t width = std::uint64_t(1) << (e - kSubBits);
    return LowerBound(i) + width / 2;
  }

  void Record(std::uint64_t v) {
    ++counts_[Index(v)];
    ++total_;
    sum_ += double(v);
    max_ = std::max(max_, v);
    min_ = std::min(min_, v);
  }

  void Merge(const Histogram& o) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    sum_ += o.sum_;
    max_ = std::max(max_, o.max_);
    min_ = std::min(min_, o.min_);
  }

  std::uint64_t Total() const { return total_; }
  std::uint64_t Max() const { return total_ ? max_ : 0; }
  std::uint64_t Min() const { return total_ ? min_ : 0; }
  double Mean() const { return total_ ? sum_ / double(total_) : 0.0; }

  // The smallest recorded value v such that a fraction q of values are <= v.
  std::uint64_t Percentile(double q) const {
    if (total_ == 0) return 0;
    auto want = std::uint64_t(std::ceil(q * double(total_)));
    if (want == 0) want = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= want) return std::min(Middle(i), max_);
    }
    return max_;
  }

  // {"count":..,"min_ns":..,"p50_ns":..,...,"buckets":[[lower_ns,count],...]}
  std::string Json(bool withBuckets = true) const {
    std::string out = "{\"count\":" + std::to_string(total_);
    auto add = [&](const char* name, std::uint64_t v) { out += std::string(",\"") + name + "\":" + std::to_string(v); };
    add("min_ns", Min());
    add("p50_ns", Percentile(0.50));
    add("p90_ns", Percentile(0.90));
    add("p99_ns", Percentile(0.99));
    add("p999_ns", Percentile(0.999));
    add("max_ns", Max());
    out += ",\"mean_ns\":" + std::to_string(std::uint64_t(Mean()));
    if (withBuckets) {
      out += ",\"buckets\":[";
      bool first = true;
      for (std::size_t i = 0; i < kBuckets; ++i) {
        if (!counts_[i]) continue;
        if (!first) out.push_back(',');
        first = false;
        out += "[" + std::to_string(LowerBound(i)) + "," + std::to_string(counts_[i]) + "]";
      }
      out += "]";
    }
    out += "}";
    return out;
  }

 private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
  double sum_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t min_ = UINT64_MAX;
};

}  // namespace bench
