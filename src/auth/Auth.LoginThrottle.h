// Failed logins counted per client address and per user id, so that a login code cannot be
// guessed at the speed the server answers. A key (an address or a user id) that has as many
// failures as its limit within a window, counted from the window's first failure, is refused
// until that window has passed. Once a key has a failure, its Logins in flight count as failures
// until they end, so that many parallel tries cannot slip past the limit together. The counts
// live in memory, bounded: the key touched longest ago is dropped first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TIniFile;

struct TLoginLimit {
  std::int32_t Failures = 0;  // failures that throttle a key; 0 switches the count off
  std::chrono::seconds Window{60};
};

struct TLoginThrottleSettings {
  TLoginLimit Address{10, std::chrono::seconds(60)};
  TLoginLimit User{100, std::chrono::seconds(3600)};
  std::size_t MaxAddresses = 10000;  // keys tracked at most
  std::size_t MaxUsers = 10000;
};

// The throttle's keys of section "Settings": loginFailureLimit, loginFailureWindowSeconds,
// loginUserFailureLimit, loginUserFailureWindowSeconds, loginFailureMaxAddresses and
// loginFailureMaxUsers. A limit below 1 switches its count off; a window or a size below 1
// keeps the default.
TLoginThrottleSettings LoginThrottleSettings(const TIniFile& AIni);

// The key a user id is counted under: the database compares ids without regard to ASCII case
// and trailing spaces, so "demo01 " must count as "DEMO01". Cut at a length no stored id has.
std::string LoginUserKey(std::string_view AUserId);

class TLoginThrottle {
public:
  using TClock = std::chrono::steady_clock;
  // Where the throttle's lines go; by default the process logger.
  using TLogSink = std::function<void(std::int32_t ALevel, const std::string& AText)>;

  explicit TLoginThrottle(const TLoginThrottleSettings& ASettings, TLogSink ALog = {});
  TLoginThrottle(const TLoginThrottle&) = delete;
  TLoginThrottle& operator=(const TLoginThrottle&) = delete;

  // Zero when a Login from the address for the user id may run now; otherwise the whole
  // seconds until it may try again (at least one), and the refusal is counted.
  std::chrono::seconds Check(std::string_view AAddress, std::string_view AUserId, TClock::time_point ANow);

  // One Login in flight: it counts as a failure until it ends, as a success unless Failed
  // was called.
  class TAttempt {
  public:
    TAttempt(TAttempt&& AOther) noexcept;
    TAttempt& operator=(TAttempt&&) = delete;
    ~TAttempt();
    // Zero when the Login may run; otherwise as Check, and the attempt holds nothing.
    std::chrono::seconds RetryAfter() const { return FRetryAfter; }
    // The link was refused: a failure of the address and of the user id.
    void Failed(TClock::time_point ANow);

  private:
    friend class TLoginThrottle;
    TAttempt(TLoginThrottle* AThrottle, std::string AAddress, std::string AUserKey, std::chrono::seconds ARetryAfter);
    void Finish(bool AFailed, TClock::time_point ANow);

    TLoginThrottle* FThrottle;
    std::string FAddress;
    std::string FUserKey;
    std::chrono::seconds FRetryAfter;
  };
  // Checks as Check does and, when the Login may run, counts it as in flight.
  TAttempt Begin(std::string_view AAddress, std::string_view AUserId, TClock::time_point ANow);

  // Ends every throttling whose window has passed by ANow, with its line.
  void Sweep(TClock::time_point ANow);
  // Sweeps whenever a throttling is due to end, until the stop is requested; for a thread of
  // its own, so that the end is told when it comes, not at the next Login.
  void RunSweeper(std::stop_token AStop);

  std::size_t TrackedAddresses() const;
  std::size_t TrackedUsers() const;

private:
  // What a key's count did that the log tells.
  struct TEvent {
    bool Began = false;    // began to be throttled; otherwise that ended
    bool Dropped = false;  // ended because newer keys needed the room
    std::string Key;
    std::int32_t Failures = 0;
    std::chrono::seconds Window{0};
    std::uint64_t Refused = 0;
  };

  // The counts of one kind of key; the throttle's lock guards them.
  class TCounts {
  public:
    TCounts(TLoginLimit ALimit, std::size_t ACapacity) : FLimit(ALimit), FCapacity(ACapacity) {}
    bool On() const { return FLimit.Failures > 0; }
    // Zero, or the wait until the key may try; counts a refusal of a throttled key.
    TClock::duration Refusal(std::string_view AKey, TClock::time_point ANow, std::vector<TEvent>& AEvents);
    void Reserve(std::string_view AKey, TClock::time_point ANow, std::vector<TEvent>& AEvents);
    void Release(std::string_view AKey, bool AFailed, TClock::time_point ANow, std::vector<TEvent>& AEvents);
    void Sweep(TClock::time_point ANow, std::vector<TEvent>& AEvents);
    // When the next throttling ends; time_point::max() when none is on.
    TClock::time_point NextEnd() const { return FEnds.empty() ? TClock::time_point::max() : FEnds.begin()->first; }
    std::size_t Size() const { return FIndex.size(); }

  private:
    struct TEntry;
    using TOrder = std::list<TEntry>;
    using TEnds = std::multimap<TClock::time_point, TOrder::iterator>;
    struct TEntry {
      std::string Key;
      std::int32_t Failures = 0;
      std::int32_t Pending = 0;
      TClock::time_point WindowStart{};
      std::uint64_t Refused = 0;
      TEnds::iterator End;  // valid while throttled
      bool Throttled = false;
    };

    // The key's entry, touched, with a passed window started afresh; FOrder.end() when none.
    TOrder::iterator Find(std::string_view AKey, TClock::time_point ANow, std::vector<TEvent>& AEvents);
    TOrder::iterator FindOrAdd(std::string_view AKey, TClock::time_point ANow, std::vector<TEvent>& AEvents);
    void EndThrottling(TEntry& AEntry, bool ADropped, std::vector<TEvent>& AEvents);
    void Erase(TOrder::iterator AEntry);

    TLoginLimit FLimit;
    std::size_t FCapacity;
    TOrder FOrder;  // touched longest ago first
    std::unordered_map<std::string_view, TOrder::iterator> FIndex;  // views of the entries' keys
    TEnds FEnds;
  };

  void Finish(const std::string& AAddress, const std::string& AUserKey, bool AFailed, TClock::time_point ANow);
  // Zero, or the longer of the two waits; under the lock.
  std::chrono::seconds Refusal(std::string_view AAddress, std::string_view AUserKey, TClock::time_point ANow,
                               std::vector<TEvent>& AAddressEvents, std::vector<TEvent>& AUserEvents);
  // Writes the events' lines (outside the lock: an appender may be slow) and wakes the sweeper
  // when a throttling began, whose end may come before the one it waits for.
  void Tell(const std::vector<TEvent>& AAddressEvents, const std::vector<TEvent>& AUserEvents);

  TLogSink FLog;
  mutable std::mutex FLock;
  std::condition_variable_any FWake;
  bool FEndsChanged = false;
  TCounts FAddresses;
  TCounts FUsers;
};
