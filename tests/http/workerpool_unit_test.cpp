#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http/Http.WorkerPool.h"

namespace {

// Posts APool's size of tasks that each wait until all of them run, so every thread has started
// and has been busy once; false when that does not happen.
bool OccupyEveryThread(THttpWorkerPool& APool, int AThreads) {
  auto lock = std::make_shared<std::mutex>();
  auto changed = std::make_shared<std::condition_variable>();
  auto running = std::make_shared<int>(0);
  auto release = std::make_shared<bool>(false);
  for (int i = 0; i < AThreads; ++i) {
    APool.Post([=] {
      std::unique_lock<std::mutex> l(*lock);
      ++*running;
      changed->notify_all();
      changed->wait(l, [&] { return *release; });
    });
  }
  std::unique_lock<std::mutex> l(*lock);
  const bool all = changed->wait_for(l, std::chrono::seconds(10), [&] { return *running == AThreads; });
  *release = true;
  changed->notify_all();
  return all;
}

}  // namespace

// One call after another lands on the thread that finished the previous one, not on a thread
// that has slept longer.
TEST(HttpWorkerPool, TheLastIdleThreadTakesTheNextTask) {
  constexpr int kThreads = 8;
  THttpWorkerPool pool(kThreads);
  ASSERT_TRUE(OccupyEveryThread(pool, kThreads));
  // Every thread back to waiting, so each task is handed over rather than queued.
  const auto allIdle = [&] {
    for (int i = 0; i < 10000 && pool.IdleThreads() < kThreads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pool.IdleThreads() == kThreads;
  };
  ASSERT_TRUE(allIdle());
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::promise<std::thread::id> ran;
    pool.Post([&] { ran.set_value(std::this_thread::get_id()); });
    threads.push_back(ran.get_future().get());
    ASSERT_TRUE(allIdle());
  }
  const std::set<std::thread::id> used(threads.begin(), threads.end());
  EXPECT_EQ(used.size(), 1u);
}

// Each task blocks until all are in: a pool that ran fewer at once would never get there.
TEST(HttpWorkerPool, RunsTasksAtTheSameTimeUpToItsSize) {
  THttpWorkerPool pool(4);
  EXPECT_TRUE(OccupyEveryThread(pool, 4));
}

// A stop lets every task already posted run, even those still waiting for a thread.
TEST(HttpWorkerPool, JoinRunsWhatIsWaiting) {
  std::atomic<int> done{0};
  {
    THttpWorkerPool pool(2);
    for (int i = 0; i < 200; ++i)
      pool.Post([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++done;
      });
    pool.Join();
    EXPECT_EQ(done.load(), 200);
  }
  EXPECT_EQ(done.load(), 200);
}
