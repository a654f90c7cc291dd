#pragma once

// What an application counts as it serves, for the metrics listener. Each
// counter is bumped once per event where it happens (a fan-out adds its
// whole size at once), with relaxed atomics.

#include <atomic>
#include <cstdint>

namespace tarvic::metrics {

struct Counters {
  std::atomic<std::uint64_t> connectionsOpened{0};
  std::atomic<std::uint64_t> messagesIn{0};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> messagesOut{0};
  std::atomic<std::uint64_t> bytesOut{0};
  std::atomic<std::uint64_t> publishes{0};
  std::atomic<std::uint64_t> slowConsumerCloses{0};
  std::atomic<std::uint64_t> webhooksDelivered{0};
  std::atomic<std::uint64_t> webhooksFailed{0};
  std::atomic<std::uint64_t> webhooksTimedOut{0};
  std::atomic<std::uint64_t> webhooksDisabled{0};

  static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace tarvic::metrics
