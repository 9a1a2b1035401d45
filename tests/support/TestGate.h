// A one-shot gate a handler (or a test) can wait on until another thread opens it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kwtest {

class TGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return FOpen; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

}  // namespace kwtest
