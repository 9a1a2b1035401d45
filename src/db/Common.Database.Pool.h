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

class TDbPool {
 public:
  using TClock = std::chrono::steady_clock;

  struct TLease {
    MYSQL* Handle = nullptr;  // a kept connection, reset when it came back; nullptr: open one
    bool Counted = false;     // holds one of the PoolSize places; false for an overflow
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
  void Release(const TDbPoolKey& key, const TLease& lease, MYSQL* handle, bool reusable,
               std::size_t size);
  // Closes every idle connection of key: one was found dead, the others likely are too.
  void DropIdle(const TDbPoolKey& key);

  std::size_t IdleCount();

  static TDbPool& Process();

 private:
  struct TIdle {
    MYSQL* Handle;
    TClock::time_point Since;
  };
  // Under FLock: moves idle connections of other keys and those idle too long to `out`.
  void SweepLocked(std::chrono::seconds idleTimeout, std::vector<MYSQL*>& out);
  static void CloseAll(const std::vector<MYSQL*>& handles);

  std::mutex FLock;
  std::condition_variable FReturned;
  TDbPoolKey FKey;
  std::vector<TIdle> FIdle;  // of FKey, most recently returned last
  std::size_t FOut = 0;      // counted leases of FKey
};
