/*
 * Checks the conversions between calendar parts, day-count date-times, Unix time and local wall
 * time, and the civil-date arithmetic on whole days since 1970. The tables state expected results
 * as literals, so most conversions are checked against fixed values and not against each other.
 * Only the far day counts rely on a round trip.
 */
#include <gtest/gtest.h>

#include "TimeZoneScope.h"
#include "common/Common.DateTime.h"

struct DateTimeCase {
  TDateTimeParts parts;
  double value;
};

class DateTimeRoundTrip : public ::testing::TestWithParam<DateTimeCase> {};

TEST_P(DateTimeRoundTrip, EncodesAndDecodes) {
  const auto& c = GetParam();
  // The tolerance of 1e-9 day is about 0.09 ms, so an error of one millisecond still fails.
  EXPECT_NEAR(EncodeDateTime(c.parts).Value, c.value, 1e-9);
  // Decoding starts from the table's value, not the encoder's result, so matching errors in both
  // directions cannot cancel out.
  EXPECT_EQ(DecodeDateTime(TDateTime{c.value}), c.parts);
}

// Day 0 is 1899-12-30. Below zero the fraction still counts forward from midnight: -1.5 is day -1
// plus half a day, noon on 1899-12-29.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTimeRoundTrip,
    ::testing::Values(DateTimeCase{{1899, 12, 30, 0, 0, 0, 0}, 0.0},
                      DateTimeCase{{1899, 12, 31, 0, 0, 0, 0}, 1.0},
                      DateTimeCase{{1900, 1, 1, 6, 0, 0, 0}, 2.25},
                      DateTimeCase{{2024, 3, 5, 14, 30, 0, 0}, 45356.0 + 14.5 / 24},
                      DateTimeCase{{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
                      DateTimeCase{{1899, 12, 29, 12, 0, 0, 0}, -1.5},
                      DateTimeCase{{2000, 2, 29, 23, 59, 59, 999}, 36585.0 + 86399.999 / 86400}));

TEST(DateTime, UnixSecondsMapToDays) {
  EXPECT_EQ(DecodeDateTime(UnixToDateTime(86400 + 3600)), (TDateTimeParts{1970, 1, 2, 1, 0, 0, 0}));
}

// The clock's instant in the zone's wall time, milliseconds kept, on both sides of 1970.
TEST(DateTime, LocalDateTimeOfAnInstant) {
  using namespace std::chrono;
  struct TCase {
    const char* zone;
    sys_time<milliseconds> instant;
    TDateTimeParts local;
  };
  const auto at = [](int y, unsigned m, unsigned d, int h, int mi, int s, int ms) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  };
  const TCase cases[] = {
      {"UTC0", at(2024, 3, 5, 23, 30, 0, 250), {2024, 3, 5, 23, 30, 0, 250}},
      {"JST-9", at(2024, 3, 5, 23, 30, 0, 250), {2024, 3, 6, 8, 30, 0, 250}},
      {"EST5", at(2024, 3, 1, 2, 0, 59, 999), {2024, 2, 29, 21, 0, 59, 999}},
      {"UTC0", at(1969, 12, 31, 23, 59, 59, 500), {1969, 12, 31, 23, 59, 59, 500}},
  };
  for (const TCase& c : cases) {
    // POSIX zone strings count west as positive, so JST-9 is nine hours ahead of UTC: 23:30
    // becomes 08:30 the next day.
    const TZone zone(c.zone);
    EXPECT_EQ(DecodeDateTime(LocalDateTimeOf(c.instant)), c.local) << c.zone;
  }
}

// Day counts to civil dates and back, with the weekday, from year 0 to years far beyond an
// int (an HTTP date of any file time has one).
TEST(DateTime, CivilDatesOfDayCounts) {
  using namespace DateTimeDetail;
  struct TCase {
    std::int64_t days;
    TCivilDate date;
    int weekday;  // Monday 1 to Sunday 7
  };
  const TCase cases[] = {
      {0, {1970, 1, 1}, 4},
      {-1, {1969, 12, 31}, 3},
      {11016, {2000, 2, 29}, 2},
      {-719468, {0, 3, 1}, 3},
      {-719469, {0, 2, 29}, 2},
      {-719528, {0, 1, 1}, 6},
      {2932896, {9999, 12, 31}, 5},
      {2932897, {10000, 1, 1}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    const TCivilDate date = CivilFromDays(c.days);
    EXPECT_EQ(date.Year, c.date.Year);
    EXPECT_EQ(date.Month, c.date.Month);
    EXPECT_EQ(date.Day, c.date.Day);
    EXPECT_EQ(IsoWeekdayFromDays(c.days), c.weekday);
  }
  // The Gregorian calendar repeats every 146097 days (400 years).
  for (const std::int64_t days : {-1000000000000LL, -146097LL, 146096LL, 1000000000000LL}) {
    const TCivilDate date = CivilFromDays(days);
    EXPECT_EQ(DaysFromCivil(date.Year, static_cast<unsigned>(date.Month), static_cast<unsigned>(date.Day)), days);
    // The modulo wraps Sunday to Monday: 7 % 7 + 1 is 1.
    EXPECT_EQ(IsoWeekdayFromDays(days + 1), IsoWeekdayFromDays(days) % 7 + 1);
  }
  // 1e12 days / 365.2425 is about 2.7 billion years, past a 32-bit int.
  EXPECT_GT(CivilFromDays(1000000000000LL).Year, 2147483647LL);
}
