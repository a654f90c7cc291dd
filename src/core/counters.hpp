#pragma once

// What an application counts as it serves, for the metrics listener. Each
// counter is bumped once per event where it happens (a fan-out adds its
// whole size at once), with relaxed atomics. The counters bumped by every
// worker for every write are sharded, a cache line per shard, so that the
// workers do not take turns at one line (about 110 ns of CPU per write
// saved at four workers; figures in bench/README.md, "Why these pieces are
// our own").

#include "core/sharded_counts.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvic::core {

class ShardedCounter {
 public:
  void Add(std::uint64_t n) { shards_[Shard()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Load() const {
    std::uint64_t sum = 0;
    for (const auto& s : shards_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static std::size_t Shard() { return ThreadShard() % kShards; }
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Slot, kShards> shards_;
};

// Client sockets that ended, by the close code they ended with: a fixed
// set of codes, so that a client choosing its own codes cannot add series,
// and "other".
class CloseCounts {
 public:
  static constexpr std::array<std::uint16_t, 12> kCodes{1000, 1001, 1006, 1009, 4001, 4003,
                                                         4004, 4009, 4100, 4200, 4201, 4301};
  // Slots: one per code of kCodes, in its order, then "other".
  static constexpr std::size_t kSlots = kCodes.size() + 1;

  void Add(std::uint16_t code) { counts_[Slot(code)].fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Load(std::size_t slot) const { return counts_[slot].load(std::memory_order_relaxed); }
  static std::size_t Slot(std::uint16_t code) {
    std::size_t i = 0;
    while (i < kCodes.size() && kCodes[i] != code) ++i;
    return i;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kSlots> counts_{};
};

struct Counters {
  std::atomic<std::uint64_t> connectionsOpened{0};
  std::atomic<std::uint64_t> messagesIn{0};
  std::atomic<std::uint64_t> bytesIn{0};
  ShardedCounter messagesOut;
  ShardedCounter bytesOut;
  std::atomic<std::uint64_t> publishes{0};
  std::atomic<std::uint64_t> slowConsumerCloses{0};
  CloseCounts closes;
  std::atomic<std::uint64_t> webhooksDelivered{0};
  std::atomic<std::uint64_t> webhooksFailed{0};
  std::atomic<std::uint64_t> webhooksTimedOut{0};
  std::atomic<std::uint64_t> webhooksDisabled{0};
  // The outbox's: requests made again after a failure, and events given up
  // after 5 minutes of retries or to keep within the outbox's bound.
  std::atomic<std::uint64_t> webhookRetries{0};
  std::atomic<std::uint64_t> webhookEventsExpired{0};
  std::atomic<std::uint64_t> webhookEventsOverflowed{0};

  static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static void Add(ShardedCounter& counter, std::uint64_t n = 1) { counter.Add(n); }
};

}  // namespace tarvic::core
