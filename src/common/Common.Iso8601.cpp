/*
 * Reads ISO 8601 dates and times into the day-count form, strictly: a text must match one of the
 * accepted shapes in full or EIso8601Error is raised. The text is split at "T" and then at the
 * zone mark, and small readers return nothing on a mismatch, which the public functions turn into
 * the error. A time with an offset is converted to the machine's local time; one without is taken
 * as local already. ISO8601ToLocalDateTime adds the year range check that ReadIso8601DateTime
 * leaves out.
 */
#include "common/Common.Iso8601.h"

#include <cmath>
#include <ctime>
#include <optional>
#include <string_view>

#include "common/Common.Ascii.h"

namespace {

using DateTimeDetail::CivilFromDays;
using DateTimeDetail::DaysFromCivil;
using DateTimeDetail::IsoWeekdayFromDays;

struct TDate {
  int Year = 0, Month = 0, Day = 0;
};

struct TTime {
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// The number of n digits at pos, or nothing when any of them is no digit.
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Too short a text is a plain mismatch, so callers may probe positions beyond its end.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!AsciiIsDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// 2000 is a leap year, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; Calendar tests that first.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Near the years a date-time holds, where the year fits an int.
TDate FromDays(std::int64_t days) {
  const auto date = CivilFromDays(days);
  return {static_cast<int>(date.Year), date.Month, date.Day};
}

std::optional<TDate> Calendar(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return std::nullopt;
  return TDate{y, m, d};
}

std::optional<TDate> Ordinal(int y, int ddd) {
  if (ddd < 1 || ddd > (IsLeap(y) ? 366 : 365)) return std::nullopt;
  // Day 60 of 2024 is January 1 plus 59 days, February 29.
  return FromDays(DaysFromCivil(y, 1, 1) + ddd - 1);
}

// Week 1 is the week with the year's first Thursday; a year has 53 weeks when it starts on a
// Thursday, or on a Wednesday in a leap year.
std::optional<TDate> Week(int y, int w, int d) {
  const std::int64_t jan1 = DaysFromCivil(y, 1, 1);
  const int jan1Weekday = IsoWeekdayFromDays(jan1);
  const int weeks = jan1Weekday == 4 || (jan1Weekday == 3 && IsLeap(y)) ? 53 : 52;
  if (w < 1 || w > weeks || d < 1 || d > 7) return std::nullopt;
  // January 4 is always in week 1, so stepping back to its Monday gives the start of that week. In
  // 2020 it is a Saturday, so week 1 starts on 2019-12-30, and 2020-W53-5 is 2021-01-01: the
  // result may lie in a neighbouring year.
  const std::int64_t jan4 = jan1 + 3;
  const std::int64_t monday1 = jan4 - (IsoWeekdayFromDays(jan4) - 1);
  return FromDays(monday1 + (w - 1) * 7 + (d - 1));
}

// YYYY-MM-DD, YYYYMMDD, YYYY-DDD, YYYYDDD, YYYY-Www-D, YYYYWwwD.
std::optional<TDate> ReadDate(std::string_view s) {
  const auto year = Digits(s, 0, 4);
  if (!year) return std::nullopt;
  const std::string_view r = s.substr(4);
  // Works on what follows the year. Length and separators tell the forms apart: "0229" is month
  // and day, "-060" and "060" are days of the year, "W091" is week 9, day 1.
  auto at = [&](std::size_t pos, std::size_t n) { return Digits(r, pos, n); };
  if (r.size() == 6 && r[0] == '-' && r[3] == '-' && at(1, 2) && at(4, 2)) return Calendar(*year, *at(1, 2), *at(4, 2));
  if (r.size() == 4 && at(0, 4)) return Calendar(*year, *at(0, 2), *at(2, 2));
  if (r.size() == 4 && r[0] == '-' && at(1, 3)) return Ordinal(*year, *at(1, 3));
  if (r.size() == 3 && at(0, 3)) return Ordinal(*year, *at(0, 3));
  if (r.size() == 6 && r[0] == '-' && r[1] == 'W' && r[4] == '-' && at(2, 2) && at(5, 1))
    return Week(*year, *at(2, 2), *at(5, 1));
  if (r.size() == 4 && r[0] == 'W' && at(1, 3)) return Week(*year, *at(1, 2), *at(3, 1));
  return std::nullopt;
}

// hh, hh:mm, hh:mm:ss, hhmm, hhmmss; the seconds may carry a fraction after "." or ",". 24:00
// (and 24:00:00) is the end of the day.
std::optional<TTime> ReadTime(std::string_view s) {
  TTime t;
  std::size_t pos = 0;
  const auto hour = Digits(s, 0, 2);
  if (!hour) return std::nullopt;
  t.Hour = *hour;
  pos = 2;
  // The character after the hour settles the style for the rest, so the mixed "12:3045" is
  // refused.
  const bool extended = pos < s.size() && s[pos] == ':';
  int* const parts[] = {&t.Minute, &t.Second};
  bool haveSeconds = false;
  for (int i = 0; i < 2 && pos < s.size(); ++i) {
    if (extended) {
      if (s[pos] != ':') return std::nullopt;
      ++pos;
    }
    const auto v = Digits(s, pos, 2);
    if (!v) return std::nullopt;
    *parts[i] = *v;
    pos += 2;
    haveSeconds = i == 1;
  }
  if (pos < s.size()) {
    if (!haveSeconds || (s[pos] != '.' && s[pos] != ',') || pos + 1 == s.size()) return std::nullopt;
    // The weights run 100, 10, 1 and then 0, so ".1239" gives 123 and further digits are checked
    // but add nothing.
    int scale = 100;
    for (++pos; pos < s.size(); ++pos) {
      if (!AsciiIsDigit(s[pos])) return std::nullopt;
      t.Millisecond += (s[pos] - '0') * scale;  // cut, not rounded, below a millisecond
      scale /= 10;
    }
  }
  const bool endOfDay = t.Hour == 24 && t.Minute == 0 && t.Second == 0 && t.Millisecond == 0;
  // Second 60 is refused, so leap seconds cannot be read.
  if ((t.Hour > 23 && !endOfDay) || t.Minute > 59 || t.Second > 59) return std::nullopt;
  return t;
}

// Z, +hh, +hh:mm, +hhmm (or with "-"); the offset east of UTC in seconds.
std::optional<int> ReadOffset(std::string_view s) {
  if (s == "Z") return 0;
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const auto hours = Digits(s, 1, 2);
  if (!hours) return std::nullopt;
  int minutes = 0;
  // The length decides the form: six characters with a colon, five without, three for hours alone.
  if (s.size() == 6 && s[3] == ':' && Digits(s, 4, 2)) minutes = *Digits(s, 4, 2);
  else if (s.size() == 5 && Digits(s, 3, 2)) minutes = *Digits(s, 3, 2);
  else if (s.size() != 3) return std::nullopt;
  if (*hours > 23 || minutes > 59) return std::nullopt;
  // "+0530" gives 330 minutes, 19800 seconds; "-0530" gives the negative.
  const int seconds = (*hours * 60 + minutes) * 60;
  return s[0] == '-' ? -seconds : seconds;
}

[[noreturn]] void Fail(const char* what, std::string_view text) {
  throw EIso8601Error(std::string(what).append(text));
}

// The days 0100-01-01 up to, not including, 10000-01-01. Compared by the whole day: before the
// origin the time of day counts away from zero.
const double kFirstDay = EncodeDateTime({100, 1, 1, 0, 0, 0, 0}).Value;
// The first day no longer allowed.
const double kEndDay = EncodeDateTime({10000, 1, 1, 0, 0, 0, 0}).Value;

TDateTime InRange(TDateTime AValue, const std::string& AText) {
  // 0100-01-01 06:00 is stored as kFirstDay - 0.25, so comparing the raw value would wrongly
  // refuse it; cutting the fraction gives the day back.
  const double day = std::trunc(AValue.Value);
  if (day < kFirstDay || day >= kEndDay) Fail("Date out of range (0100-01-01 to 9999-12-31): ", AText);
  return AValue;
}

}  // namespace

TDateTime ReadIso8601DateTime(std::string_view AText) {
  const std::size_t t = AText.find('T');
  // Without a "T" the whole text is the date, and the result is midnight of that day.
  const auto date = ReadDate(AText.substr(0, t));
  if (!date) Fail("Invalid date string: ", AText);
  if (t == std::string_view::npos) return EncodeDateTime({date->Year, date->Month, date->Day, 0, 0, 0, 0});

  const std::string_view rest = AText.substr(t + 1);
  // Searched only after the "T", so the dashes of the date are not taken for an offset.
  const std::size_t zone = rest.find_first_of("Z+-");
  const auto time = ReadTime(rest.substr(0, zone));
  if (!time) Fail("Invalid time string: ", AText);
  std::optional<int> offset;
  if (zone != std::string_view::npos) {
    offset = ReadOffset(rest.substr(zone));
    if (!offset) Fail("Invalid time Offset string: ", AText);
  }

  // 24:00 is midnight of the next day.
  const int hour = time->Hour % 24;
  // Hour 24 becomes hour 0 and one more day: 2024-02-29T24:00 is 2024-03-01 00:00. Counting in
  // days carries over month and year ends.
  const std::int64_t days = DaysFromCivil(date->Year, static_cast<unsigned>(date->Month),
                                          static_cast<unsigned>(date->Day)) + time->Hour / 24;
  // No zone was given, so no conversion takes place.
  if (!offset) {
    const TDate d = FromDays(days);
    return EncodeDateTime({d.Year, d.Month, d.Day, hour, time->Minute, time->Second, time->Millisecond});
  }
  const std::int64_t seconds = days * 86400 + hour * 3600 + time->Minute * 60 + time->Second;
  // An offset east of UTC is subtracted: 01:00+02:00 is 23:00 UTC of the day before. The
  // milliseconds bypass time_t, which counts whole seconds here, and are added back unchanged.
  const std::time_t utc = static_cast<std::time_t>(seconds - *offset);
  std::tm local{};
  localtime_r(&utc, &local);
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec, time->Millisecond});
}

// The day part is the origin, so "06:00" gives 0.25 and "24:00" gives 1. A zone mark is refused,
// as ReadTime does not know it.
TDateTime ReadIso8601TimeOfDay(std::string_view AText) {
  const auto time = ReadTime(AText);
  if (!time) Fail("Invalid time string: ", AText);
  // 24:00 is midnight of the next day.
  return EncodeDateTime({1899, 12, 30 + time->Hour / 24, time->Hour % 24, time->Minute, time->Second,
                         time->Millisecond});
}

// The range applies to the local result, so "9999-12-31T24:00" is refused because it falls on the
// next day.
TDateTime ISO8601ToLocalDateTime(const std::string& AText) { return InRange(ReadIso8601DateTime(AText), AText); }

// Blank text returns false and leaves AValue as it was; malformed text raises the error instead.
// The text is not trimmed for reading, so a date with blanks around it is refused.
bool ParseDateOrZero(const std::string& AText, TDateTime& AValue) {
  if (TrimControls(AText).empty()) return false;
  AValue = ISO8601ToLocalDateTime(AText);
  return true;
}
