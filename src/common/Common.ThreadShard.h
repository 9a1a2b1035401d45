// Counters that many threads change at once are kept in shards, one cache line each, so the
// threads do not pass the same line back and forth; whoever reads them adds the shards up.
#pragma once

#include <atomic>
#include <cstddef>

constexpr std::size_t kThreadShards = 8;

// The calling thread's shard, below kThreadShards; threads take them in turn.
inline std::size_t ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
  return shard;
}
