// The login throttle on its own: counts, windows, the bound, its lines. Times are given, so
// nothing here waits, except the sweeper's one check that it wakes by itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "auth/Auth.LoginThrottle.h"
#include "config/uLibrary.h"

namespace {

using namespace std::chrono_literals;
using TClock = TLoginThrottle::TClock;
using Lines = std::vector<std::string>;

// A fixed start lets the tests expect exact waits.
const TClock::time_point t0 = TClock::time_point() + 1000h;

// A throttle whose lines are kept as "LEVEL text".
class TThrottle {
public:
  // The callback holds this, so the object must stay where it was built. It locks because the
  // sweeper test has lines arriving from a second thread.
  explicit TThrottle(TLoginThrottleSettings ASettings)
      : Throttle(ASettings, [this](std::int32_t level, const std::string& text) {
          std::lock_guard lock(FLock);
          FLines.push_back(std::to_string(level) + " " + text);
        }) {}

  Lines TakeLines() {
    std::lock_guard lock(FLock);
    // Empties the store, so each call returns only the lines since the one before.
    return std::exchange(FLines, {});
  }
  // A Login that ends as given; the wait it was refused with, zero when it ran.
  std::chrono::seconds Login(const std::string& address, const std::string& user, bool fails, TClock::time_point at) {
    // A refused attempt never ran and must not be reported as failed. An attempt that goes out of
    // scope without Failed ends as a success.
    auto attempt = Throttle.Begin(address, user, at);
    if (attempt.RetryAfter().count() == 0 && fails) attempt.Failed(at);
    return attempt.RetryAfter();
  }
  // Expects every login to run, so it may reach a limit but not pass it: with a limit of 3, a
  // fourth failure within the window would be refused and reported here.
  void Fail(const std::string& address, const std::string& user, int times, TClock::time_point at) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(Login(address, user, true, at), 0s);
  }

  TLoginThrottle Throttle;

private:
  std::mutex FLock;
  Lines FLines;
};

TLoginThrottleSettings Settings(std::int32_t addressLimit, std::int32_t userLimit, std::size_t maxKeys = 100) {
  TLoginThrottleSettings s;
  s.Address = {addressLimit, 60s};
  s.User = {userLimit, 3600s};
  s.MaxAddresses = s.MaxUsers = maxKeys;
  return s;
}

}  // namespace

TEST(LoginThrottle, AnAddressAtItsLimitIsRefusedUntilItsWindowPasses) {
  TThrottle t(Settings(3, 0));
  t.Fail("10.0.0.1", "U1", 2, t0);
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0 + 5s), 0s);  // short of the limit
  // A different user, yet the third failure for the address: the count is by address alone.
  t.Fail("10.0.0.1", "U2", 1, t0 + 10s);
  EXPECT_EQ(t.TakeLines(), Lines{"2 Login throttled: address \"10.0.0.1\" had 3 failed logins within 60 seconds"});

  // The window began with the first failure; the wait is rounded up to whole seconds.
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0 + 10s), 50s);
  // Half a second is left of the window, rounded up to 1s so that a client is not told to come
  // back too early. With the Check at t0 + 10s this makes the two refusals named when throttling
  // ends: a Check that answers with a wait counts as one.
  EXPECT_EQ(t.Login("10.0.0.1", "U1", false, t0 + 59s + 500ms), 1s);  // a right code too
  EXPECT_EQ(t.Throttle.Check("10.0.0.9", "U1", t0 + 20s), 0s);        // another address
  EXPECT_TRUE(t.TakeLines().empty()) << "a refusal while throttled writes no line";

  // The window's end is exclusive: at exactly t0 + 60s the login runs again.
  EXPECT_EQ(t.Login("10.0.0.1", "U1", true, t0 + 60s), 0s);
  EXPECT_EQ(t.TakeLines(), Lines{"2 Login throttling ended: address \"10.0.0.1\", 2 logins refused meanwhile"});
  // The failure after the window is the first of a new one.
  t.Fail("10.0.0.1", "U1", 1, t0 + 61s);
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0 + 62s), 0s);
}

TEST(LoginThrottle, ASuccessClearsNoCount) {
  TThrottle t(Settings(3, 0));
  t.Fail("10.0.0.1", "U1", 2, t0);
  EXPECT_EQ(t.Login("10.0.0.2", "U1", false, t0), 0s);
  // Had this success reset the address, the next failure would be its first and the wait below
  // would be 0s, not 60s.
  EXPECT_EQ(t.Login("10.0.0.1", "U1", false, t0), 0s);
  t.Fail("10.0.0.1", "U1", 1, t0);
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0), 60s);
}

TEST(LoginThrottle, AUserIsCountedAcrossAddressesUnderTheDatabasesIdComparison) {
  TThrottle t(Settings(10, 3));
  t.Fail("10.0.0.1", "demo01", 1, t0);
  // Letter case and the trailing blank are dropped, so the three spellings share the key DEMO01,
  // which is also how the line names it.
  t.Fail("10.0.0.2", "DEMO01 ", 1, t0 + 1s);
  t.Fail("10.0.0.3", "Demo01", 1, t0 + 2s);
  EXPECT_EQ(t.TakeLines(), Lines{"1 Login throttled: user \"DEMO01\" had 3 failed logins within 3600 seconds"});
  // The window began with the first failure: 3600 - 3 = 3597.
  EXPECT_EQ(t.Throttle.Check("10.0.0.4", "DEMO01", t0 + 3s), 3597s);
  EXPECT_EQ(t.Throttle.Check("10.0.0.4", "DEMO02", t0 + 3s), 0s);
  t.Throttle.Sweep(t0 + 3600s);
  EXPECT_EQ(t.TakeLines(), Lines{"1 Login throttling ended: user \"DEMO01\", 1 logins refused meanwhile"});
  EXPECT_EQ(t.Throttle.Check("10.0.0.4", "DEMO01", t0 + 3600s), 0s);
}

TEST(LoginThrottle, LoginsInFlightCountAsFailuresUntilTheyEnd) {
  TThrottle t(Settings(3, 0));
  {
    // Without a failure yet, many at once are no guesser.
    std::vector<TLoginThrottle::TAttempt> crowd;
    // Ten attempts under way against a limit of 3 all run, as no failure is recorded yet; they end
    // as successes with the block.
    for (int i = 0; i < 10; ++i) crowd.push_back(t.Throttle.Begin("10.0.0.1", "U" + std::to_string(i), t0));
    for (const auto& attempt : crowd) EXPECT_EQ(attempt.RetryAfter(), 0s);
  }
  t.Fail("10.0.0.1", "U1", 1, t0);
  auto a = t.Throttle.Begin("10.0.0.1", "U1", t0);
  auto b = t.Throttle.Begin("10.0.0.1", "U1", t0);
  ASSERT_EQ(a.RetryAfter(), 0s);
  ASSERT_EQ(b.RetryAfter(), 0s);
  // One failure and two attempts under way make 3, the limit. The wait is 1s and not the rest of
  // the window, because those attempts may still succeed and free the place.
  EXPECT_EQ(t.Throttle.Begin("10.0.0.1", "U1", t0).RetryAfter(), 1s);
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0), 1s);
  {
    // Moving hands the open attempt over, so it ends once, with the new owner. That leaves one
    // failure and one attempt, 2 of 3, and logins run again.
    auto ended = std::move(a);  // ends as a success when it goes
  }
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0), 0s);
  // Turns the open attempt into the second failure; the next one is the third, and at t0 + 2s the
  // wait is 60 - 2 = 58s.
  b.Failed(t0 + 1s);
  t.Fail("10.0.0.1", "U1", 1, t0 + 2s);
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0 + 2s), 58s);
}

TEST(LoginThrottle, TheKeyTouchedLongestAgoIsDroppedFirst) {
  TThrottle t(Settings(2, 0, 3));
  t.Fail("a", "U", 1, t0);
  t.Fail("b", "U", 2, t0 + 1s);  // throttled
  t.Fail("c", "U", 1, t0 + 2s);
  t.TakeLines();
  // The order from oldest to newest goes from a, b, c to a, c, b. So d drops a, e drops c, and the
  // new a drops b although b is throttled.
  EXPECT_EQ(t.Throttle.Check("b", "U", t0 + 3s), 58s);  // touched: now the newest
  t.Fail("d", "U", 1, t0 + 4s);                         // drops a
  t.Fail("e", "U", 1, t0 + 5s);                         // drops c
  EXPECT_EQ(t.Throttle.TrackedAddresses(), 3u);
  // Dropping a and c says nothing, since neither was throttled; only a throttled key gets a line
  // when it goes.
  EXPECT_TRUE(t.TakeLines().empty());
  t.Fail("a", "U", 1, t0 + 6s);  // counted afresh, drops b
  EXPECT_EQ(t.Throttle.Check("a", "U", t0 + 6s), 0s);
  EXPECT_EQ(t.TakeLines(), Lines{"2 Login throttling ended: address \"b\" dropped for newer ones, 1 logins refused meanwhile"});
  for (int i = 0; i < 1000; ++i) t.Fail("f" + std::to_string(i), "U", 1, t0 + 7s);
  EXPECT_EQ(t.Throttle.TrackedAddresses(), 3u);
}

TEST(LoginThrottle, ALimitOfZeroCountsNothing) {
  TThrottle t(Settings(0, 0));
  // Fail expects each of the 50 logins to run, so this also shows that none is refused.
  t.Fail("10.0.0.1", "U1", 50, t0);
  EXPECT_EQ(t.Throttle.Check("10.0.0.1", "U1", t0), 0s);
  EXPECT_EQ(t.Throttle.TrackedAddresses(), 0u);
  EXPECT_EQ(t.Throttle.TrackedUsers(), 0u);
}

TEST(LoginThrottle, SuccessesAndEndedThrottlingsLeaveNothingTracked) {
  TThrottle t(Settings(2, 5));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.Login("10.0.0." + std::to_string(i), "U" + std::to_string(i), false, t0), 0s);
  EXPECT_EQ(t.Throttle.TrackedAddresses(), 0u);
  EXPECT_EQ(t.Throttle.TrackedUsers(), 0u);
  t.Fail("10.0.0.1", "U1", 2, t0);
  // One second short of the window the address is still tracked; at exactly 60 seconds Sweep drops
  // it and writes the line.
  t.Throttle.Sweep(t0 + 59s);
  EXPECT_EQ(t.Throttle.TrackedAddresses(), 1u);
  t.Throttle.Sweep(t0 + 60s);
  EXPECT_EQ(t.Throttle.TrackedAddresses(), 0u);
  EXPECT_EQ(t.TakeLines(), (Lines{"2 Login throttled: address \"10.0.0.1\" had 2 failed logins within 60 seconds",
                                  "2 Login throttling ended: address \"10.0.0.1\", 0 logins refused meanwhile"}));
}

TEST(LoginThrottle, TheSweeperTellsTheEndWithoutAnotherLogin) {
  TLoginThrottleSettings s = Settings(1, 0);
  s.Address.Window = 1s;
  TThrottle t(s);
  // Declared after the throttle, so it is destroyed first: jthread then requests the stop and
  // joins before the throttle goes. The failure comes after the thread is created, so the sweeper
  // has to notice a window that opens while it runs.
  std::jthread sweeper([&](std::stop_token stop) { t.Throttle.RunSweeper(stop); });
  t.Fail("10.0.0.1", "U1", 1, TClock::now());
  Lines lines;
  // Polls for at most 100 * 50ms = 5 seconds and collects across rounds, as TakeLines empties the
  // store each time.
  for (int i = 0; i < 100 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    for (auto& line : t.TakeLines()) lines.push_back(line);
  }
  EXPECT_EQ(lines, (Lines{"2 Login throttled: address \"10.0.0.1\" had 1 failed logins within 1 seconds",
                          "2 Login throttling ended: address \"10.0.0.1\", 0 logins refused meanwhile"}));
}

TEST(LoginThrottle, UserKeys) {
  // Only ASCII letters are raised and only trailing blanks cut: a leading blank, a tab and the
  // bytes of a non-ASCII letter stay. Keys end at 64 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"demo01", "DEMO01"}, {"Demo01   ", "DEMO01"}, {" demo", " DEMO"}, {"a\t", "A\t"},
      {"zo\xC3\xAB", "ZO\xC3\xAB"}, {std::string(100, 'x'), std::string(64, 'X')}};
  for (const auto& [id, key] : cases) EXPECT_EQ(LoginUserKey(id), key) << id;
}

TEST(LoginThrottle, SettingsFromTheSettingsFile) {
  struct TCase {
    const char* text;
    std::int32_t addressLimit;
    std::int64_t addressWindow;
    std::int32_t userLimit;
    std::int64_t userWindow;
    std::size_t maxAddresses, maxUsers;
  };
  // The second case shows that key case does not matter and that $10 is read as hexadecimal 16. In
  // the third, a limit of zero or less becomes 0, which means off, while windows and key bounds
  // that are not positive, or no number, fall back to their defaults.
  const std::vector<TCase> cases = {
      {"", 10, 60, 100, 3600, 10000, 10000},
      {"[settings]\nLOGINFAILURELIMIT=3\nloginFailureWindowSeconds=5\nloginUserFailureLimit=7\n"
       "loginUserFailureWindowSeconds=600\nloginFailureMaxAddresses=50\nloginFailureMaxUsers=$10\n",
       3, 5, 7, 600, 50, 16},
      {"[Settings]\nloginFailureLimit=0\nloginUserFailureLimit=-5\nloginFailureWindowSeconds=0\n"
       "loginUserFailureWindowSeconds=-1\nloginFailureMaxAddresses=0\nloginFailureMaxUsers=lots\n",
       0, 60, 0, 3600, 10000, 10000},
  };
  // The process id keeps test processes running side by side from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("kw_throttle_" + std::to_string(::getpid()) + ".ini");
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on file before
    // TIniFile reads it; opening it again replaces the previous case.
    std::ofstream(path) << c.text;
    const TLoginThrottleSettings s = LoginThrottleSettings(TIniFile(path.string()));
    EXPECT_EQ(s.Address.Failures, c.addressLimit) << c.text;
    EXPECT_EQ(s.Address.Window.count(), c.addressWindow) << c.text;
    EXPECT_EQ(s.User.Failures, c.userLimit) << c.text;
    EXPECT_EQ(s.User.Window.count(), c.userWindow) << c.text;
    EXPECT_EQ(s.MaxAddresses, c.maxAddresses) << c.text;
    EXPECT_EQ(s.MaxUsers, c.maxUsers) << c.text;
  }
  std::filesystem::remove(path);
}
