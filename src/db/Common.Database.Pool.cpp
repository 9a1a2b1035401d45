#include "db/Common.Database.Pool.h"

#include <mysql.h>

#include <algorithm>

TDbPool::~TDbPool() {
  for (const TIdle& idle : FIdle) mysql_close(idle.Handle);
}

TDbPool& TDbPool::Process() {
  static TDbPool pool;
  return pool;
}

void TDbPool::CloseAll(const std::vector<MYSQL*>& handles) {
  // Outside the lock: closing says goodbye to the server and may wait for it.
  for (MYSQL* h : handles) mysql_close(h);
}

void TDbPool::SweepLocked(std::chrono::seconds idleTimeout, std::vector<MYSQL*>& out) {
  const auto oldest = TClock::now() - idleTimeout;
  const auto stale = std::stable_partition(FIdle.begin(), FIdle.end(),
                                           [&](const TIdle& i) { return i.Since > oldest; });
  for (auto it = stale; it != FIdle.end(); ++it) out.push_back(it->Handle);
  FIdle.erase(stale, FIdle.end());
}

TDbPool::TLease TDbPool::Acquire(const TDbPoolKey& key, std::size_t size,
                                 std::chrono::seconds idleTimeout, std::chrono::milliseconds wait) {
  std::vector<MYSQL*> closing;
  TLease lease;
  {
    std::unique_lock lock(FLock);
    if (!(key == FKey)) {
      for (const TIdle& idle : FIdle) closing.push_back(idle.Handle);
      FIdle.clear();
      FKey = key;
    }
    SweepLocked(idleTimeout, closing);
    const bool free = FReturned.wait_for(
        lock, wait, [&] { return (!FIdle.empty() && FKey == key) || FOut < size; });
    if (free) {
      lease.Counted = true;
      ++FOut;
      if (!FIdle.empty() && FKey == key) {
        lease.Handle = FIdle.back().Handle;
        FIdle.pop_back();
      }
    }
  }
  CloseAll(closing);
  return lease;
}

void TDbPool::Release(const TDbPoolKey& key, const TLease& lease, MYSQL* handle, bool reusable,
                      std::size_t size) {
  std::vector<MYSQL*> closing;
  {
    std::lock_guard lock(FLock);
    if (lease.Counted && FOut > 0) --FOut;
    if (handle) {
      if (reusable && key == FKey && FIdle.size() < size)
        FIdle.push_back({handle, TClock::now()});
      else
        closing.push_back(handle);
    }
  }
  FReturned.notify_one();
  CloseAll(closing);
}

void TDbPool::DropIdle(const TDbPoolKey& key) {
  std::vector<MYSQL*> closing;
  {
    std::lock_guard lock(FLock);
    if (!(key == FKey)) return;
    for (const TIdle& idle : FIdle) closing.push_back(idle.Handle);
    FIdle.clear();
  }
  CloseAll(closing);
}

std::size_t TDbPool::IdleCount() {
  std::lock_guard lock(FLock);
  return FIdle.size();
}
