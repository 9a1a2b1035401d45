// The opt-in connection pool: open connections kept between calls, per distinct connection
// setting. Only the most recent setting keeps connections, so an edit of the settings file
// closes the idle connections of the old one at the next call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct st_mysql;
typedef struct st_mysql MYSQL;

// What makes two connections interchangeable.
struct TDbPoolKey {
  std::string Server, Database, Username, Password;
  friend bool operator==(const TDbPoolKey&, const TDbPoolKey&) = default;
};

// A kept connection. Its reset, sent when it came back, may still wait for the server's answer.
struct TDbKept {
  MYSQL* Handle = nullptr;
  int ResetWait = 0;  // what the reset still waits for (Connector/C's MYSQL_WAIT_*); 0: done
};

class TDbPool {
 public:
  using TClock = std::chrono::steady_clock;

  struct TLease {
    TDbKept Kept;          // no handle: open one
    bool Counted = false;  // holds one of the PoolSize places; false for an overflow
  };

  TDbPool() = default;
  ~TDbPool();
  TDbPool(const TDbPool&) = delete;
  TDbPool& operator=(const TDbPool&) = delete;

  // A place among the size connections of key. When all are out it waits up to `wait` for one
  // to come back, then gives an overflow lease, so a call is slowed but never refused.
  TLease Acquire(const TDbPoolKey& key, std::size_t size, std::chrono::seconds idleTimeout,
                 std::chrono::milliseconds wait);
  // Ends a lease. A handle is kept when reusable, of the current key and within size; else it
  // is closed. A null handle (the call could not connect) only gives the place back.
  void Release(const TDbPoolKey& key, const TLease& lease, const TDbKept& kept, bool reusable,
               std::size_t size);
  // Closes every idle connection of key: one was found dead, the others likely are too.
  void DropIdle(const TDbPoolKey& key);

  std::size_t IdleCount();
  // Reads the answer to a kept connection's reset; true when it went through.
  static bool FinishReset(const TDbKept& kept);

  static TDbPool& Process();

 private:
  struct TIdle {
    TDbKept Kept;
    TClock::time_point Since;
  };
  // Under FLock: moves idle connections of other keys and those idle too long to `out`.
  void SweepLocked(std::chrono::seconds idleTimeout, std::vector<TDbKept>& out);
  static void CloseAll(const std::vector<TDbKept>& kept);

  std::mutex FLock;
  std::condition_variable FReturned;
  TDbPoolKey FKey;
  std::vector<TIdle> FIdle;  // of FKey, most recently returned last
  std::size_t FOut = 0;      // counted leases of FKey
};
