// The threads that run request handlers, which may block on the database for a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class THttpWorkerPool {
public:
  explicit THttpWorkerPool(unsigned AThreads);
  ~THttpWorkerPool();
  THttpWorkerPool(const THttpWorkerPool&) = delete;
  THttpWorkerPool& operator=(const THttpWorkerPool&) = delete;

  // A task goes to the thread that went idle last, which is the one most likely still on a core
  // with its caches warm; when every thread is busy it waits in turn.
  void Post(std::function<void()> ATask);
  // Runs what is still waiting, then ends the threads. Nothing may be posted afterwards.
  void Join();
  // Threads waiting for a task right now.
  std::size_t IdleThreads();

private:
  struct TWorker {
    std::condition_variable Wake;
    std::function<void()> Task;  // handed over directly; empty while it waits
  };
  void Run(TWorker& AWorker);

  std::mutex FLock;
  std::deque<std::function<void()>> FWaiting;
  std::vector<TWorker*> FIdle;  // the last one pushed is woken first
  bool FJoining = false;
  // Owned here, not on the threads' stacks: a poster may still wake one after it has finished.
  std::vector<std::unique_ptr<TWorker>> FWorkers;
  std::vector<std::thread> FThreads;
};
