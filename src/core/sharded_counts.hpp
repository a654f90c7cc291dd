#pragma once

// A row of counters that every worker adds to at a high rate (the HTTP
// API's request table, the latency histograms). Each thread adds to a copy
// of the row of its own, cache lines apart from the other threads' copies,
// with relaxed atomics; a read sums the copies. With one shared row the
// workers take turns at the same lines: recording an API request back to
// back from 4 threads took 885 ns of CPU against 24 ns sharded
// (bench/micro, BM_ApiRequestRecorded; figures in bench/README.md).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvic::core {

// A small number of this thread's own, given out in the order threads first
// ask: the shard a thread adds to.
inline std::size_t ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

class ShardedCounts {
 public:
  explicit ShardedCounts(std::size_t size);

  std::size_t size() const { return size_; }
  void Add(std::size_t i, std::uint64_t n = 1) {
    Cell(ThreadShard() % kShards, i).fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Load(std::size_t i) const;

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kPerLine = 8;
  struct alignas(64) Line {
    std::atomic<std::uint64_t> cells[kPerLine] = {};
  };

  std::atomic<std::uint64_t>& Cell(std::size_t shard, std::size_t i) const {
    return lines_[shard * linesPerShard_ + i / kPerLine].cells[i % kPerLine];
  }

  std::size_t size_;
  std::size_t linesPerShard_;
  std::unique_ptr<Line[]> lines_;
};

}  // namespace tarvic::core
