// Request counters: what many threads count at once adds up in one snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/Common.Metrics.h"

TEST(ServerMetrics, CountsFromManyThreadsAddUpInTheSnapshot) {
  TServerMetrics metrics("test");
  constexpr int kThreads = 12;  // more threads than shards, so some share one
  constexpr int kRequests = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kRequests; ++i) {
        metrics.RequestStarted();
        metrics.RequestFinished(t % 2 == 0 ? 200 : 404, std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A request started on one thread and still running when another finishes one of its own.
  std::thread([&metrics] { metrics.RequestStarted(); }).join();

  const auto s = metrics.Snapshot();
  EXPECT_EQ(s.Count, static_cast<std::uint64_t>(kThreads * kRequests));
  EXPECT_EQ(s.ByClass[1], static_cast<std::uint64_t>(kThreads / 2 * kRequests));  // 2xx
  EXPECT_EQ(s.ByClass[3], static_cast<std::uint64_t>(kThreads / 2 * kRequests));  // 4xx
  EXPECT_EQ(s.Buckets[1], s.Count) << "2 ms lies between the 1 ms and 5 ms bounds";
  EXPECT_NEAR(s.SumSeconds, kThreads * kRequests * 0.002, 1e-6);
  EXPECT_EQ(s.InFlight, 1);
}
