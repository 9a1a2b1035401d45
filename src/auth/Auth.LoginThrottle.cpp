/*
 * Decides whether a login may run, by counting failures per address and per user id in two TCounts
 * under one lock. Begin checks both counts and reserves a place in them; the attempt it returns
 * gives that place back through Finish, as a failure or a success. State changes worth a log line
 * are collected as events under the lock and written by Tell after it is released. RunSweeper, on
 * a thread of its own, sleeps until the earliest throttling ends, and Tell wakes it when a new one
 * begins.
 */
#include "auth/Auth.LoginThrottle.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/Common.Ascii.h"
#include "config/uLibrary.h"
#include "logging/Common.Logging.h"

namespace {

// No stored user id comes near this; a longer one is counted under its beginning.
constexpr std::size_t kMaxUserKeyBytes = 64;

// A negative limit becomes 0, which On() reads as switched off.
std::int32_t LimitSetting(const TIniFile& AIni, const char* AKey, std::int32_t ADefault) {
  return std::max(0, AIni.ReadInteger("Settings", AKey, ADefault));
}

// Below 1 the default applies: with a window of zero length, Find would clear the failures at
// every touch and no key would reach its limit.
std::chrono::seconds WindowSetting(const TIniFile& AIni, const char* AKey, std::chrono::seconds ADefault) {
  const std::int32_t seconds = AIni.ReadInteger("Settings", AKey, static_cast<std::int32_t>(ADefault.count()));
  return seconds < 1 ? ADefault : std::chrono::seconds(seconds);
}

// A capacity of 0 must not get through: FindOrAdd would then take the front of an empty list.
std::size_t SizeSetting(const TIniFile& AIni, const char* AKey, std::size_t ADefault) {
  const std::int32_t size = AIni.ReadInteger("Settings", AKey, static_cast<std::int32_t>(ADefault));
  return size < 1 ? ADefault : static_cast<std::size_t>(size);
}

// Rounds up, so that a client waiting as told does not come back too early: 14.2 seconds become
// 15, and 200 milliseconds become 1.
std::chrono::seconds WholeSeconds(TLoginThrottle::TClock::duration AWait) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(AWait));
}

}  // namespace

TLoginThrottleSettings LoginThrottleSettings(const TIniFile& AIni) {
  const TLoginThrottleSettings d;
  TLoginThrottleSettings s;
  s.Address.Failures = LimitSetting(AIni, "loginFailureLimit", d.Address.Failures);
  s.Address.Window = WindowSetting(AIni, "loginFailureWindowSeconds", d.Address.Window);
  s.User.Failures = LimitSetting(AIni, "loginUserFailureLimit", d.User.Failures);
  s.User.Window = WindowSetting(AIni, "loginUserFailureWindowSeconds", d.User.Window);
  s.MaxAddresses = SizeSetting(AIni, "loginFailureMaxAddresses", d.MaxAddresses);
  s.MaxUsers = SizeSetting(AIni, "loginFailureMaxUsers", d.MaxUsers);
  return s;
}

std::string LoginUserKey(std::string_view AUserId) {
  while (!AUserId.empty() && AUserId.back() == ' ') AUserId.remove_suffix(1);
  // The cut bounds the memory one key can take; ids that agree in their first 64 bytes share a
  // count.
  return AsciiUpper(AUserId.substr(0, kMaxUserKeyBytes));
}

// ---- one kind of key ----

TLoginThrottle::TCounts::TOrder::iterator TLoginThrottle::TCounts::Find(std::string_view AKey, TClock::time_point ANow,
                                                                         std::vector<TEvent>& AEvents) {
  const auto found = FIndex.find(AKey);
  if (found == FIndex.end()) return FOrder.end();
  const TOrder::iterator entry = found->second;
  // Moves the entry to the recently touched end. splice keeps iterators valid, which FIndex and
  // FEnds rely on.
  FOrder.splice(FOrder.end(), FOrder, entry);
  // WindowStart means something only once there is a failure. With a 60-second window begun at
  // second 0, the count still stands at 59 and is cleared at 60. Pending stays, as those logins
  // are still running.
  if (entry->Failures > 0 && ANow >= entry->WindowStart + FLimit.Window) {
    if (entry->Throttled) EndThrottling(*entry, false, AEvents);
    entry->Failures = 0;
  }
  return entry;
}

TLoginThrottle::TCounts::TOrder::iterator TLoginThrottle::TCounts::FindOrAdd(std::string_view AKey,
                                                                              TClock::time_point ANow,
                                                                              std::vector<TEvent>& AEvents) {
  if (const auto entry = Find(AKey, ANow, AEvents); entry != FOrder.end()) return entry;
  // At capacity the entry touched longest ago makes room, even if it has logins in flight; Release
  // copes with an entry that is gone.
  if (FIndex.size() >= FCapacity) {
    TEntry& oldest = FOrder.front();
    // Must come before the erase: FEnds still holds an iterator to this entry.
    if (oldest.Throttled) EndThrottling(oldest, true, AEvents);
    Erase(FOrder.begin());
  }
  // The key is stored in the list node first, because the index keeps only a view of it. List
  // nodes never move, so the view holds until Erase.
  FOrder.emplace_back().Key = std::string(AKey);
  const TOrder::iterator entry = std::prev(FOrder.end());
  FIndex.emplace(entry->Key, entry);
  return entry;
}

// Leaves Failures as it is, so a caller that keeps the entry must clear it, or the key would stay
// at its limit. The entry must be throttled, since End is valid only then.
void TLoginThrottle::TCounts::EndThrottling(TEntry& AEntry, bool ADropped, std::vector<TEvent>& AEvents) {
  TEvent event;
  event.Dropped = ADropped;
  event.Key = AEntry.Key;
  event.Refused = AEntry.Refused;
  AEvents.push_back(std::move(event));
  FEnds.erase(AEntry.End);
  AEntry.Throttled = false;
  AEntry.Refused = 0;
}

void TLoginThrottle::TCounts::Erase(TOrder::iterator AEntry) {
  // The index goes first, since its key is a view into the entry that the next line frees.
  FIndex.erase(AEntry->Key);
  FOrder.erase(AEntry);
}

// With a limit of 10, a key with 7 failures and 3 logins in flight is told to wait one second; a
// key with no failures and 50 in flight passes.
TLoginThrottle::TClock::duration TLoginThrottle::TCounts::Refusal(std::string_view AKey, TClock::time_point ANow,
                                                                  std::vector<TEvent>& AEvents) {
  if (!On()) return {};
  const auto entry = Find(AKey, ANow, AEvents);
  if (entry == FOrder.end()) return {};
  if (entry->Throttled) {
    ++entry->Refused;
    // Above zero, because Find has already ended a window that has passed. A 60-second window
    // begun at second 0 gives 15 seconds at second 45.
    return entry->WindowStart + FLimit.Window - ANow;
  }
  // Short of the limit only while tries in flight have not ended: they end in moments. A key
  // without failures is not held back, so many people behind one address can log in at once.
  if (entry->Failures > 0 && entry->Failures + entry->Pending >= FLimit.Failures) return std::chrono::seconds(1);
  return {};
}

void TLoginThrottle::TCounts::Reserve(std::string_view AKey, TClock::time_point ANow, std::vector<TEvent>& AEvents) {
  if (On()) ++FindOrAdd(AKey, ANow, AEvents)->Pending;
}

void TLoginThrottle::TCounts::Release(std::string_view AKey, bool AFailed, TClock::time_point ANow,
                                      std::vector<TEvent>& AEvents) {
  if (!On()) return;
  // The entry may have been dropped for newer keys meanwhile; a failure then starts it again.
  const auto entry = AFailed ? FindOrAdd(AKey, ANow, AEvents) : Find(AKey, ANow, AEvents);
  // A success whose entry was dropped has nothing to give back.
  if (entry == FOrder.end()) return;
  // An entry added again after a drop starts at 0 pending, so the count must not go below that.
  if (entry->Pending > 0) --entry->Pending;
  if (AFailed) {
    if (entry->Failures == 0) entry->WindowStart = ANow;
    // Equality lets the throttling begin once per window. Logins started before the first failure
    // can carry the count past the limit, and a second entry in FEnds would leave the first one
    // without an owner.
    if (++entry->Failures == FLimit.Failures) {
      entry->Throttled = true;
      entry->End = FEnds.emplace(entry->WindowStart + FLimit.Window, entry);
      TEvent event;
      event.Began = true;
      event.Key = entry->Key;
      event.Failures = entry->Failures;
      event.Window = FLimit.Window;
      AEvents.push_back(std::move(event));
    }
  } else if (entry->Failures == 0 && entry->Pending == 0) {
    Erase(entry);  // a success from a key without failures leaves nothing behind
  }
}

void TLoginThrottle::TCounts::Sweep(TClock::time_point ANow, std::vector<TEvent>& AEvents) {
  // FEnds is sorted by time, so the loop stops at the first end still to come; EndThrottling
  // removes the front, which moves it on. Keys with failures below the limit are not in FEnds and
  // stay until touched or dropped.
  while (!FEnds.empty() && FEnds.begin()->first <= ANow) {
    const TOrder::iterator entry = FEnds.begin()->second;
    EndThrottling(*entry, false, AEvents);
    entry->Failures = 0;
    // With logins in flight the entry stays, so that Release finds its Pending count.
    if (entry->Pending == 0) Erase(entry);
  }
}

// ---- the throttle ----

TLoginThrottle::TLoginThrottle(const TLoginThrottleSettings& ASettings, TLogSink ALog)
    : FLog(ALog ? std::move(ALog) : TLogSink([](std::int32_t level, const std::string& text) { Logger()->Log(level, text); })),
      FAddresses(ASettings.Address, ASettings.MaxAddresses),
      FUsers(ASettings.User, ASettings.MaxUsers) {}

std::chrono::seconds TLoginThrottle::Refusal(std::string_view AAddress, std::string_view AUserKey,
                                             TClock::time_point ANow, std::vector<TEvent>& AAddressEvents,
                                             std::vector<TEvent>& AUserEvents) {
  // Both counts are asked even when the first refuses, so a throttled user id counts its refusal
  // too.
  const TClock::duration wait =
      std::max(FAddresses.Refusal(AAddress, ANow, AAddressEvents), FUsers.Refusal(AUserKey, ANow, AUserEvents));
  return wait > TClock::duration::zero() ? WholeSeconds(wait) : std::chrono::seconds(0);
}

std::chrono::seconds TLoginThrottle::Check(std::string_view AAddress, std::string_view AUserId, TClock::time_point ANow) {
  std::vector<TEvent> addressEvents, userEvents;
  std::chrono::seconds wait;
  {
    std::lock_guard lock(FLock);
    wait = Refusal(AAddress, LoginUserKey(AUserId), ANow, addressEvents, userEvents);
  }
  // Outside the lock also because Tell may take FLock itself, and a std::mutex cannot be locked
  // twice by one thread.
  Tell(addressEvents, userEvents);
  return wait;
}

TLoginThrottle::TAttempt TLoginThrottle::Begin(std::string_view AAddress, std::string_view AUserId,
                                               TClock::time_point ANow) {
  std::string userKey = LoginUserKey(AUserId);
  std::vector<TEvent> addressEvents, userEvents;
  std::chrono::seconds wait;
  {
    // Check and reservation share one lock; between two locks, parallel logins could all pass
    // before any was counted.
    std::lock_guard lock(FLock);
    wait = Refusal(AAddress, userKey, ANow, addressEvents, userEvents);
    if (wait == std::chrono::seconds(0)) {
      FAddresses.Reserve(AAddress, ANow, addressEvents);
      FUsers.Reserve(userKey, ANow, userEvents);
    }
  }
  Tell(addressEvents, userEvents);
  // A refused attempt gets a null throttle, so ending it releases nothing.
  return TAttempt(wait == std::chrono::seconds(0) ? this : nullptr, std::string(AAddress), std::move(userKey), wait);
}

void TLoginThrottle::Finish(const std::string& AAddress, const std::string& AUserKey, bool AFailed,
                            TClock::time_point ANow) {
  std::vector<TEvent> addressEvents, userEvents;
  {
    std::lock_guard lock(FLock);
    FAddresses.Release(AAddress, AFailed, ANow, addressEvents);
    FUsers.Release(AUserKey, AFailed, ANow, userEvents);
  }
  Tell(addressEvents, userEvents);
}

void TLoginThrottle::Sweep(TClock::time_point ANow) {
  std::vector<TEvent> addressEvents, userEvents;
  {
    std::lock_guard lock(FLock);
    FAddresses.Sweep(ANow, addressEvents);
    FUsers.Sweep(ANow, userEvents);
  }
  Tell(addressEvents, userEvents);
}

void TLoginThrottle::RunSweeper(std::stop_token AStop) {
  std::unique_lock lock(FLock);
  while (!AStop.stop_requested()) {
    // Taken afresh on every round, since a throttling may have begun or been dropped meanwhile.
    const TClock::time_point next = std::min(FAddresses.NextEnd(), FUsers.NextEnd());
    const auto changed = [this] { return FEndsChanged; };
    if (next == TClock::time_point::max())
      FWake.wait(lock, AStop, changed);
    else
      FWake.wait_until(lock, AStop, next, changed);
    // Cleared while the lock is held; a throttling that begins during the sweep sets it again, and
    // the next wait returns at once.
    FEndsChanged = false;
    if (AStop.stop_requested()) break;
    // Sweep takes the lock itself.
    lock.unlock();
    Sweep(TClock::now());
    lock.lock();
  }
}

void TLoginThrottle::Tell(const std::vector<TEvent>& AAddressEvents, const std::vector<TEvent>& AUserEvents) {
  bool began = false;
  const auto tell = [&](const TEvent& e, const char* subject, std::int32_t level) {
    began = began || e.Began;
    const std::string who = std::string(subject) + " \"" + LogSafeText(e.Key) + "\"";
    if (e.Began)
      FLog(level, "Login throttled: " + who + " had " + std::to_string(e.Failures) + " failed logins within " +
                      std::to_string(e.Window.count()) + " seconds");
    else
      FLog(level, "Login throttling ended: " + who + (e.Dropped ? " dropped for newer ones" : "") + ", " +
                      std::to_string(e.Refused) + " logins refused meanwhile");
  };
  for (const TEvent& e : AAddressEvents) tell(e, "address", 2);
  // A user throttled across addresses may be under a spread attack: the operator is told.
  for (const TEvent& e : AUserEvents) tell(e, "user", 1);
  // Only a beginning can bring the next end forward; after an ending the sweeper at worst wakes
  // early and finds nothing due.
  if (!began) return;
  {
    std::lock_guard lock(FLock);
    // Set under the lock, so a sweeper about to wait sees the flag and cannot miss the
    // notification.
    FEndsChanged = true;
  }
  FWake.notify_all();
}

std::size_t TLoginThrottle::TrackedAddresses() const {
  std::lock_guard lock(FLock);
  return FAddresses.Size();
}

std::size_t TLoginThrottle::TrackedUsers() const {
  std::lock_guard lock(FLock);
  return FUsers.Size();
}

// ---- one Login in flight ----

TLoginThrottle::TAttempt::TAttempt(TLoginThrottle* AThrottle, std::string AAddress, std::string AUserKey,
                                   std::chrono::seconds ARetryAfter)
    : FThrottle(AThrottle), FAddress(std::move(AAddress)), FUserKey(std::move(AUserKey)), FRetryAfter(ARetryAfter) {}

// Takes the throttle from the source, so that the source's destructor does not release the same
// login.
TLoginThrottle::TAttempt::TAttempt(TAttempt&& AOther) noexcept
    : FThrottle(std::exchange(AOther.FThrottle, nullptr)),
      FAddress(std::move(AOther.FAddress)),
      FUserKey(std::move(AOther.FUserKey)),
      FRetryAfter(AOther.FRetryAfter) {}

// Without a call to Failed the login ends as a success, also when an exception leaves the scope.
// The attempt holds a plain pointer, so the throttle must outlive it.
TLoginThrottle::TAttempt::~TAttempt() {
  if (FThrottle) Finish(false, TClock::now());
}

void TLoginThrottle::TAttempt::Failed(TClock::time_point ANow) { Finish(true, ANow); }

void TLoginThrottle::TAttempt::Finish(bool AFailed, TClock::time_point ANow) {
  // The exchange lets an attempt end once: after Failed, the destructor finds null and does not
  // report a success as well.
  if (TLoginThrottle* throttle = std::exchange(FThrottle, nullptr)) throttle->Finish(FAddress, FUserKey, AFailed, ANow);
}
