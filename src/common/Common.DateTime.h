// Date-times as day counts since 1899-12-30 00:00 with the time of day as fraction (the OLE
// Automation date), the form the wire format and the database layer share.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>

struct TDateTime {
  double Value = 0.0;  // 0 is 1899-12-30 00:00:00.000

  friend bool operator==(const TDateTime&, const TDateTime&) = default;
};

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  friend bool operator==(const TDateTimeParts&, const TDateTimeParts&) = default;
};

namespace DateTimeDetail {
// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
struct TCivilDate {
  std::int64_t Year;  // any day count has one, far beyond the years a date-time holds
  int Month, Day;
};
// The civil date of a day counted from 1970-01-01.
constexpr TCivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yy + (m <= 2), m, d};
}
// Monday 1 to Sunday 7 of a day counted from 1970-01-01 (a Thursday).
constexpr int IsoWeekdayFromDays(std::int64_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7) + 1; }
inline constexpr std::int64_t kUnixEpochDays = 25569;  // 1970-01-01 as a day count
inline constexpr std::int64_t kMsPerDay = 86400000;
}  // namespace DateTimeDetail

// Builds a date-time from its parts (no range checks beyond what the arithmetic needs).
inline TDateTime EncodeDateTime(const TDateTimeParts& p) {
  using namespace DateTimeDetail;
  const std::int64_t days =
      DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) +
      kUnixEpochDays;
  const double fraction =
      (((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond) / kMsPerDay;
  // Before the origin the fraction counts away from zero, as OLE dates do.
  return TDateTime{days >= 0 ? days + fraction : days - fraction};
}

// Splits a date-time into parts, rounded to the nearest millisecond.
inline TDateTimeParts DecodeDateTime(TDateTime dt) {
  using namespace DateTimeDetail;
  const double whole = std::trunc(dt.Value);
  std::int64_t days = static_cast<std::int64_t>(whole);
  std::int64_t ms = std::llround(std::fabs(dt.Value - whole) * kMsPerDay);
  if (ms >= kMsPerDay) {  // rounding carried into the next day
    ms -= kMsPerDay;
    days += dt.Value >= 0 ? 1 : -1;
  }
  TDateTimeParts p;
  const TCivilDate date = CivilFromDays(days - kUnixEpochDays);
  p.Year = static_cast<int>(date.Year);
  p.Month = date.Month;
  p.Day = date.Day;
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Millisecond = static_cast<int>(ms % 1000);
  return p;
}

inline TDateTime UnixToDateTime(std::int64_t seconds) {
  return TDateTime{static_cast<double>(seconds) / 86400.0 + DateTimeDetail::kUnixEpochDays};
}

// An instant of the system clock as local time, to the millisecond.
inline TDateTime LocalDateTimeOf(std::chrono::system_clock::time_point AInstant) {
  // Whole seconds taken downwards, so an instant before 1970 keeps a fraction in 0..999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(AInstant);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(AInstant - seconds).count());
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, ms});
}
