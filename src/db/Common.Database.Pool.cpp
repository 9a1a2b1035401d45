/*
 * Keeps database connections open between calls, each together with the statements prepared on it.
 * A caller takes a lease with Acquire and ends it with Release, which hands the session back for
 * the next caller or lets it close. The lock guards the current key, the idle list and the count
 * of places taken; a session out on lease belongs to its holder and is used without the lock.
 */
#include "db/Common.Database.Pool.h"

#include <mysql.h>

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// TDbSession

TDbSession& TDbSession::operator=(TDbSession&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = std::exchange(other.FHandle, nullptr);
    FStatements = std::move(other.FStatements);
  }
  return *this;
}

void TDbSession::Close() {
  if (FHandle) mysql_close(std::exchange(FHandle, nullptr));
  for (const auto& kept : FStatements) mysql_stmt_close(kept.second);
  FStatements.clear();
}

MYSQL_STMT* TDbSession::Statement(std::string_view sql) {
  const auto found = std::find_if(FStatements.begin(), FStatements.end(),
                                  [&](const auto& kept) { return kept.first == sql; });
  if (found == FStatements.end()) return nullptr;
  // Moves the hit to the end and shifts the later ones forward: with A, B, C kept, asking for A
  // leaves B, C, A. The front is thus the one Keep evicts.
  std::rotate(found, found + 1, FStatements.end());
  return FStatements.back().second;
}

void TDbSession::Keep(std::string_view sql, MYSQL_STMT* stmt) {
  if (FStatements.size() >= kMaxStatements) {
    mysql_stmt_close(FStatements.front().second);
    FStatements.erase(FStatements.begin());
  }
  FStatements.emplace_back(std::string(sql), stmt);
}

void TDbSession::Discard(MYSQL_STMT* stmt) {
  std::erase_if(FStatements, [&](const auto& kept) { return kept.second == stmt; });
  mysql_stmt_close(stmt);
}

// ---------------------------------------------------------------------------------------------
// TDbPool

void TDbPool::SweepLocked(std::chrono::seconds idleTimeout, std::vector<TIdle>& out) {
  const auto oldest = TClock::now() - idleTimeout;
  const auto stale = std::stable_partition(FIdle.begin(), FIdle.end(),
                                           [&](const TIdle& i) { return i.Since > oldest; });
  std::move(stale, FIdle.end(), std::back_inserter(out));
  FIdle.erase(stale, FIdle.end());
}

// Connections to close go to a vector that ends after the lock is given up: closing says goodbye
// to the server and may wait for it.

TDbPool::TLease TDbPool::Acquire(const TDbPoolKey& key, std::size_t size,
                                 std::chrono::seconds idleTimeout, std::chrono::milliseconds wait) {
  std::vector<TIdle> closing;
  TLease lease;
  std::unique_lock lock(FLock);
  if (!(key == FKey)) {
    closing = std::move(FIdle);
    FIdle.clear();
    FKey = key;
  }
  SweepLocked(idleTimeout, closing);
  // Waiting gives up the lock, so another call may change FKey meanwhile; hence the key is
  // compared again before an idle session counts as usable. With size 4 and 3 places out, the call
  // goes on at once.
  const bool free = FReturned.wait_for(
      lock, wait, [&] { return (!FIdle.empty() && FKey == key) || FOut < size; });
  if (free) {
    lease.Counted = true;
    ++FOut;
    if (!FIdle.empty() && FKey == key) {
      lease.Kept = std::move(FIdle.back().Kept);
      FIdle.pop_back();
    }
  }
  return lease;
}

void TDbPool::Release(const TDbPoolKey& key, bool counted, TDbSession session, bool reusable,
                      std::size_t size) {
  {
    std::lock_guard lock(FLock);
    if (counted && FOut > 0) --FOut;
    // A session not moved into the list is closed with the parameter, after this block has given
    // up the lock.
    if (session && reusable && key == FKey && FIdle.size() < size)
      FIdle.push_back({std::move(session), TClock::now()});
  }
  FReturned.notify_one();
}

void TDbPool::DropIdle(const TDbPoolKey& key) {
  std::vector<TIdle> closing;
  std::lock_guard lock(FLock);
  if (!(key == FKey)) return;
  closing = std::move(FIdle);
  FIdle.clear();
}

void TDbPool::CloseIdle() {
  std::vector<TIdle> closing;
  std::lock_guard lock(FLock);
  closing = std::move(FIdle);
  FIdle.clear();
}

std::size_t TDbPool::IdleCount() {
  std::lock_guard lock(FLock);
  return FIdle.size();
}
