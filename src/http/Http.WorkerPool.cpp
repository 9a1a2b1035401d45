/*
 * Runs posted tasks on a fixed set of threads that share one lock. A task goes straight into an
 * idle worker's slot and that worker alone is woken; with no worker idle the task queues, and a
 * worker looks at the queue before it goes idle. Join lets the queue run dry before the threads
 * end.
 */
#include "http/Http.WorkerPool.h"

#include <utility>

THttpWorkerPool::THttpWorkerPool(unsigned AThreads) {
  for (unsigned i = 0; i < AThreads; ++i) FWorkers.push_back(std::make_unique<TWorker>());
  for (auto& worker : FWorkers) FThreads.emplace_back([this, w = worker.get()] { Run(*w); });
}

THttpWorkerPool::~THttpWorkerPool() { Join(); }

void THttpWorkerPool::Post(std::function<void()> ATask) {
  std::unique_lock<std::mutex> lock(FLock);
  if (FIdle.empty()) {
    FWaiting.push_back(std::move(ATask));
    return;
  }
  TWorker* worker = FIdle.back();
  FIdle.pop_back();
  // The worker is already off FIdle, so a second Post cannot pick it and overwrite this task.
  worker->Task = std::move(ATask);
  lock.unlock();
  worker->Wake.notify_one();
}

void THttpWorkerPool::Join() {
  // The destructor's call after an explicit Join ends here.
  if (FThreads.empty()) return;
  {
    // Under the lock, so a worker between its check and its wait cannot miss the wake.
    std::lock_guard<std::mutex> lock(FLock);
    FJoining = true;
    for (auto& worker : FWorkers) worker->Wake.notify_one();
  }
  for (auto& thread : FThreads) thread.join();
  FThreads.clear();
}

std::size_t THttpWorkerPool::IdleThreads() {
  std::lock_guard<std::mutex> lock(FLock);
  return FIdle.size();
}

void THttpWorkerPool::Run(TWorker& AWorker) {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    std::function<void()> task;
    if (!FWaiting.empty()) {
      task = std::move(FWaiting.front());
      FWaiting.pop_front();
    } else if (FJoining) {
      return;
    } else {
      FIdle.push_back(&AWorker);
      AWorker.Wake.wait(lock, [&] { return AWorker.Task || FJoining; });
      if (!AWorker.Task) {
        std::erase(FIdle, &AWorker);
        continue;
      }
      task = std::move(AWorker.Task);
      // A moved-from std::function has an unspecified state; left non-empty, it would end the next
      // wait at once.
      AWorker.Task = nullptr;
    }
    lock.unlock();
    task();
    task = nullptr;  // what it holds (a connection, maybe its last reference) goes outside the lock
    lock.lock();
  }
}
