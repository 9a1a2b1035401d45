#include "db/Common.Database.Pool.h"

#include <mysql.h>

#include <algorithm>

#include "db/Common.Database.Wait.h"

TDbPool::~TDbPool() {
  std::vector<TDbKept> kept;
  for (const TIdle& idle : FIdle) kept.push_back(idle.Kept);
  CloseAll(kept);
}

TDbPool& TDbPool::Process() {
  static TDbPool pool;
  return pool;
}

bool TDbPool::FinishReset(const TDbKept& kept) {
  int failed = 0;
  RunToEnd(kept.Handle, kept.ResetWait,
           [&](int happened) { return mysql_reset_connection_cont(&failed, kept.Handle, happened); });
  return failed == 0;
}

void TDbPool::CloseAll(const std::vector<TDbKept>& kept) {
  // Outside the lock: closing says goodbye to the server and may wait for it. A reset under way
  // is read to its end first, so the library never drops a call it has half done.
  for (const TDbKept& k : kept) {
    if (k.ResetWait != 0) FinishReset(k);
    mysql_close(k.Handle);
  }
}

void TDbPool::SweepLocked(std::chrono::seconds idleTimeout, std::vector<TDbKept>& out) {
  const auto oldest = TClock::now() - idleTimeout;
  const auto stale = std::stable_partition(FIdle.begin(), FIdle.end(),
                                           [&](const TIdle& i) { return i.Since > oldest; });
  for (auto it = stale; it != FIdle.end(); ++it) out.push_back(it->Kept);
  FIdle.erase(stale, FIdle.end());
}

TDbPool::TLease TDbPool::Acquire(const TDbPoolKey& key, std::size_t size,
                                 std::chrono::seconds idleTimeout, std::chrono::milliseconds wait) {
  std::vector<TDbKept> closing;
  TLease lease;
  {
    std::unique_lock lock(FLock);
    if (!(key == FKey)) {
      for (const TIdle& idle : FIdle) closing.push_back(idle.Kept);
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
        lease.Kept = FIdle.back().Kept;
        FIdle.pop_back();
      }
    }
  }
  CloseAll(closing);
  return lease;
}

void TDbPool::Release(const TDbPoolKey& key, const TLease& lease, const TDbKept& kept, bool reusable,
                      std::size_t size) {
  std::vector<TDbKept> closing;
  {
    std::lock_guard lock(FLock);
    if (lease.Counted && FOut > 0) --FOut;
    if (kept.Handle) {
      if (reusable && key == FKey && FIdle.size() < size)
        FIdle.push_back({kept, TClock::now()});
      else
        closing.push_back(kept);
    }
  }
  FReturned.notify_one();
  CloseAll(closing);
}

void TDbPool::DropIdle(const TDbPoolKey& key) {
  std::vector<TDbKept> closing;
  {
    std::lock_guard lock(FLock);
    if (!(key == FKey)) return;
    for (const TIdle& idle : FIdle) closing.push_back(idle.Kept);
    FIdle.clear();
  }
  CloseAll(closing);
}

std::size_t TDbPool::IdleCount() {
  std::lock_guard lock(FLock);
  return FIdle.size();
}
