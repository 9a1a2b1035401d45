// The opt-in connection pool: open connections kept between calls, per distinct connection
// setting. Only the most recent setting keeps connections, so an edit of the settings file
// closes the idle connections of the old one at the next call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Connector/C's handle types, declared as its header does.
struct st_mysql;
typedef struct st_mysql MYSQL;
struct st_mysql_stmt;
typedef struct st_mysql_stmt MYSQL_STMT;

// An open connection and the statements prepared on it, kept by their text: they live and die
// with it, so a statement can never be run on a connection it was not prepared on.
class TDbSession {
 public:
  // The program has a handful of statements; the bound only keeps odd callers from piling up
  // statements on the server.
  static constexpr std::size_t kMaxStatements = 32;

  TDbSession() = default;
  explicit TDbSession(MYSQL* handle) : FHandle(handle) {}
  // Closes the connection first: its statements are then freed on the client side only.
  ~TDbSession() { Close(); }
  TDbSession(TDbSession&& other) noexcept
      : FHandle(std::exchange(other.FHandle, nullptr)), FStatements(std::move(other.FStatements)) {}
  TDbSession& operator=(TDbSession&& other) noexcept;
  TDbSession(const TDbSession&) = delete;
  TDbSession& operator=(const TDbSession&) = delete;

  MYSQL* Handle() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }
  void Close();

  // The statement prepared for sql, or null. Valid until the next Keep or Discard.
  MYSQL_STMT* Statement(std::string_view sql);
  // Takes stmt, made for sql; the least recently used one goes when there are too many.
  void Keep(std::string_view sql, MYSQL_STMT* stmt);
  // Closes stmt, kept or not: it failed in a way that may have left it unusable.
  void Discard(MYSQL_STMT* stmt);

 private:
  MYSQL* FHandle = nullptr;
  std::vector<std::pair<std::string, MYSQL_STMT*>> FStatements;  // most recently used last
};

// What makes two connections interchangeable.
struct TDbPoolKey {
  std::string Server, Database, Username, Password;
  friend bool operator==(const TDbPoolKey&, const TDbPoolKey&) = default;
};

class TDbPool {
 public:
  using TClock = std::chrono::steady_clock;

  struct TLease {
    TDbSession Kept;       // no handle: open one
    bool Counted = false;  // holds one of the PoolSize places; false for an overflow
  };

  TDbPool() = default;
  TDbPool(const TDbPool&) = delete;
  TDbPool& operator=(const TDbPool&) = delete;

  // A place among the size connections of key. When all are out it waits up to `wait` for one
  // to come back, then gives an overflow lease, so a call is slowed but never refused.
  TLease Acquire(const TDbPoolKey& key, std::size_t size, std::chrono::seconds idleTimeout,
                 std::chrono::milliseconds wait);
  // Ends a lease that counted or not. A session is kept when reusable, of the current key and
  // within size; else it is closed. An empty one (the call could not connect) only gives the
  // place back.
  void Release(const TDbPoolKey& key, bool counted, TDbSession session, bool reusable, std::size_t size);
  // Closes every idle connection of key: one was found dead, the others likely are too.
  void DropIdle(const TDbPoolKey& key);

  std::size_t IdleCount();
  // Closes every idle connection, whatever its key: the host stops.
  void CloseIdle();

 private:
  struct TIdle {
    TDbSession Kept;
    TClock::time_point Since;
  };
  // Under FLock: moves idle connections idle too long to `out`.
  void SweepLocked(std::chrono::seconds idleTimeout, std::vector<TIdle>& out);

  std::mutex FLock;
  std::condition_variable FReturned;
  TDbPoolKey FKey;
  std::vector<TIdle> FIdle;  // of FKey, most recently returned last
  std::size_t FOut = 0;      // counted leases of FKey
};
