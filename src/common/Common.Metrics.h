// Process-wide counters for the admin listener's /metrics. Counting is a handful of relaxed
// atomic additions per request, so the request path takes no lock for it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Common.ThreadShard.h"

class TServerMetrics {
public:
  // Upper bounds of the latency buckets in seconds; one more bucket takes everything above.
  static constexpr std::array<double, 11> kBucketBounds{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,  0.5,   1.0,  2.5,   5.0};

  explicit TServerMetrics(std::string AName) : FName(std::move(AName)) {}
  const std::string& Name() const { return FName; }

  void RequestStarted() { Shard().InFlight.fetch_add(1, std::memory_order_relaxed); }
  void RequestFinished(int status, std::chrono::nanoseconds elapsed);

  struct TSnapshot {
    std::array<std::uint64_t, 5> ByClass{};  // 1xx .. 5xx
    std::array<std::uint64_t, kBucketBounds.size() + 1> Buckets{};  // not cumulative
    std::uint64_t Count = 0;
    double SumSeconds = 0;
    std::int64_t InFlight = 0;
  };
  TSnapshot Snapshot() const;

private:
  // Each thread counts in a shard of its own; a snapshot adds them up.
  struct alignas(64) TShard {
    std::array<std::atomic<std::uint64_t>, 5> ByClass{};
    std::array<std::atomic<std::uint64_t>, kBucketBounds.size() + 1> Buckets{};
    std::atomic<std::uint64_t> SumNanos{0};
    std::atomic<std::int64_t> InFlight{0};
  };
  TShard& Shard() { return FShards[ThreadShard()]; }

  std::string FName;
  std::array<TShard, kThreadShards> FShards{};
};

class TProcessMetrics {
public:
  static TProcessMetrics& Instance();

  // The counters of the server with that name, made on first use; they live as long as the
  // process, so a request path may keep the reference.
  TServerMetrics& Server(const std::string& AName);
  std::vector<std::shared_ptr<TServerMetrics>> Servers();

  std::atomic<std::int64_t> OpenConnections{0};
  std::atomic<std::uint64_t> DbConnectFailures{0};
  // Logins refused unseen because their address or user id had too many failures.
  std::atomic<std::uint64_t> ThrottledLogins{0};
  // When the process started, in seconds since the Unix epoch.
  const double StartTimeSeconds;

  // The Prometheus text exposition (version 0.0.4) of everything above.
  std::string RenderText();

private:
  TProcessMetrics();
  std::mutex FLock;  // guards the list only, never taken by counting
  std::vector<std::shared_ptr<TServerMetrics>> FServers;
};
