/*
 * Allocates every shard's copy of the row, each rounded up to whole lines (10 counters take 2),
 * and sums one counter across them.
 */
#include "core/sharded_counts.hpp"

namespace tarvic::core {

ShardedCounts::ShardedCounts(std::size_t size)
    : size_(size),
      linesPerShard_((size + kPerLine - 1) / kPerLine),
      lines_(std::make_unique<Line[]>(kShards * linesPerShard_)) {}

std::uint64_t ShardedCounts::Load(std::size_t i) const {
  std::uint64_t sum = 0;
  for (std::size_t shard = 0; shard < kShards; ++shard) sum += Cell(shard, i).load(std::memory_order_relaxed);
  return sum;
}

}  // namespace tarvic::core
