#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TimeZoneScope.h"
#include "common/Common.Iso8601.h"
#include "service/Http.Json.h"

namespace {

TDateTimeParts Parts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return {y, mo, d, h, mi, s, ms};
}

struct TReadable {
  const char* text;
  TDateTimeParts local;  // in UTC, where every form keeps its clock time
};

class Iso8601Readable : public ::testing::TestWithParam<TReadable> {};

TEST_P(Iso8601Readable, ReadsTheForm) {
  const TZone utc("UTC0");
  const auto& c = GetParam();
  EXPECT_EQ(DecodeDateTime(ISO8601ToLocalDateTime(c.text)), c.local);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Iso8601Readable,
    ::testing::Values(
        TReadable{"2024-03-05", Parts(2024, 3, 5)}, TReadable{"20240305", Parts(2024, 3, 5)},
        TReadable{"2024-065", Parts(2024, 3, 5)}, TReadable{"2024065", Parts(2024, 3, 5)},
        TReadable{"2023-365", Parts(2023, 12, 31)}, TReadable{"2024-366", Parts(2024, 12, 31)},
        TReadable{"2024-W10-2", Parts(2024, 3, 5)}, TReadable{"2024W102", Parts(2024, 3, 5)},
        // Week 1 holds the year's first Thursday: it may start in the year before.
        TReadable{"2021-W01-1", Parts(2021, 1, 4)}, TReadable{"2020-W53-7", Parts(2021, 1, 3)},
        TReadable{"2026-W53-5", Parts(2027, 1, 1)},
        TReadable{"2024-02-29", Parts(2024, 2, 29)}, TReadable{"2000-02-29", Parts(2000, 2, 29)},
        TReadable{"2024-03-05T14", Parts(2024, 3, 5, 14)},
        TReadable{"2024-03-05T14:30", Parts(2024, 3, 5, 14, 30)},
        TReadable{"2024-03-05T14:30:15", Parts(2024, 3, 5, 14, 30, 15)},
        TReadable{"2024-03-05T1430", Parts(2024, 3, 5, 14, 30)},
        TReadable{"20240305T143015", Parts(2024, 3, 5, 14, 30, 15)},
        TReadable{"2024-03-05T14:30:15.25", Parts(2024, 3, 5, 14, 30, 15, 250)},
        TReadable{"2024-03-05T14:30:15,5", Parts(2024, 3, 5, 14, 30, 15, 500)},
        TReadable{"2024-03-05T143015.1239", Parts(2024, 3, 5, 14, 30, 15, 123)},
        TReadable{"2024-03-05T24:00", Parts(2024, 3, 6)},
        TReadable{"2024-03-05T14:30Z", Parts(2024, 3, 5, 14, 30)},
        TReadable{"2024-03-05T14:30+02", Parts(2024, 3, 5, 12, 30)},
        TReadable{"2024-03-05T14:30+02:30", Parts(2024, 3, 5, 12, 0)},
        TReadable{"2024-03-05T14:30-0130", Parts(2024, 3, 5, 16, 0)},
        TReadable{"2024-03-05T23:30:00.5-01:00", Parts(2024, 3, 6, 0, 30, 0, 500)},
        TReadable{"2024-03-01T00:30+01:00", Parts(2024, 2, 29, 23, 30)},
        // The first and last days a date-time holds, reached directly or through an offset.
        TReadable{"0100-01-01", Parts(100, 1, 1)}, TReadable{"0100-01-01T12:00", Parts(100, 1, 1, 12)},
        TReadable{"0099-12-31T23:30-01:00", Parts(100, 1, 1, 0, 30)},
        TReadable{"9999-12-31T23:59:59.999", Parts(9999, 12, 31, 23, 59, 59, 999)},
        TReadable{"9999-12-31T23:00+05:00", Parts(9999, 12, 31, 18)}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct TUnreadable {
  const char* text;
  const char* messageStart;
};

class Iso8601Unreadable : public ::testing::TestWithParam<TUnreadable> {};

TEST_P(Iso8601Unreadable, NamesThePartAndQuotesTheText) {
  const TZone utc("UTC0");
  const auto& c = GetParam();
  try {
    ISO8601ToLocalDateTime(c.text);
    FAIL() << "read " << c.text;
  } catch (const EIso8601Error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(c.messageStart) + c.text);
  }
}

constexpr const char* kDate = "Invalid date string: ";
constexpr const char* kTime = "Invalid time string: ";
constexpr const char* kOffset = "Invalid time Offset string: ";
constexpr const char* kRange = "Date out of range (0100-01-01 to 9999-12-31): ";

INSTANTIATE_TEST_SUITE_P(
    Texts, Iso8601Unreadable,
    ::testing::Values(
        TUnreadable{"05/03/2024", kDate}, TUnreadable{"2024", kDate}, TUnreadable{"2024-03", kDate},
        TUnreadable{"202403", kDate}, TUnreadable{"2024-3-5", kDate}, TUnreadable{" 2024-03-05", kDate},
        TUnreadable{"2024-03-05 ", kDate}, TUnreadable{"2024-03-05 14:30", kDate},
        TUnreadable{"2024-02-30", kDate}, TUnreadable{"2023-02-29", kDate}, TUnreadable{"2024-13-01", kDate},
        TUnreadable{"2024-00-10", kDate}, TUnreadable{"2023-366", kDate}, TUnreadable{"2024-000", kDate},
        TUnreadable{"2021-W53-1", kDate}, TUnreadable{"2024-W10-8", kDate}, TUnreadable{"2024-W10", kDate},
        TUnreadable{"2024-03-05Z", kDate}, TUnreadable{"T14:30", kDate}, TUnreadable{"abcd-ef-gh", kDate},
        TUnreadable{"2024-03-05T", kTime}, TUnreadable{"2024-03-05T25", kTime},
        TUnreadable{"2024-03-05T24:30", kTime}, TUnreadable{"2024-03-05T14:60", kTime},
        TUnreadable{"2024-03-05T14:30:60", kTime}, TUnreadable{"2024-03-05T14:3", kTime},
        TUnreadable{"2024-03-05T14:3015", kTime}, TUnreadable{"2024-03-05T14:30.5", kTime},
        TUnreadable{"2024-03-05T14:30:15.", kTime}, TUnreadable{"2024-03-05T14:30 ", kTime},
        TUnreadable{"2024-03-05Tnoon", kTime}, TUnreadable{"2024-03-05T14:30+1", kOffset},
        TUnreadable{"2024-03-05T14:30+24", kOffset}, TUnreadable{"2024-03-05T14:30+02:60", kOffset},
        TUnreadable{"2024-03-05T14:30Z ", kOffset}, TUnreadable{"2024-03-05T14:30+02:3", kOffset},
        TUnreadable{"2024-03-05T14:30z", kTime},
        // Readable, but outside the years a date-time holds once in local time (UTC here).
        TUnreadable{"9999-12-31T23:00-05:00", kRange}, TUnreadable{"9999-12-31T24:00", kRange},
        TUnreadable{"0099-12-31T23:59", kRange}, TUnreadable{"0100-01-01T00:30+01:00", kRange},
        TUnreadable{"0000-01-01", kRange}, TUnreadable{"0001-01-01T00:00+01:00", kRange}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ParseDateOrZero, BlankTextGivesNoValueAndLeavesItAlone) {
  for (const char* text : {"", " ", "\t \r\n"}) {
    SCOPED_TRACE(text);
    TDateTime value{123.5};
    EXPECT_FALSE(ParseDateOrZero(text, value));
    EXPECT_EQ(value.Value, 123.5);
  }
  TDateTime value;
  EXPECT_TRUE(ParseDateOrZero("2024-03-05", value));
  EXPECT_EQ(DecodeDateTime(value), Parts(2024, 3, 5));
  EXPECT_THROW(ParseDateOrZero(" 2024-03-05", value), EIso8601Error);
}

// A text without zone is local time: its date stays the date typed on either side of UTC,
// while Z and offsets move to the local clock.
TEST(ParseDateOrZero, LocalTimeWestAndEastOfUtc) {
  struct TCase {
    const char* text;
    TDateTimeParts west;  // UTC-5
    TDateTimeParts east;  // UTC+9
  };
  const TCase cases[] = {
      {"2024-03-05", Parts(2024, 3, 5), Parts(2024, 3, 5)},
      {"2024-03-05T23:59:59", Parts(2024, 3, 5, 23, 59, 59), Parts(2024, 3, 5, 23, 59, 59)},
      {"2024-03-05T00:00Z", Parts(2024, 3, 4, 19), Parts(2024, 3, 5, 9)},
      {"2024-03-05T20:00Z", Parts(2024, 3, 5, 15), Parts(2024, 3, 6, 5)},
      {"2024-03-05T00:00+09:00", Parts(2024, 3, 4, 10), Parts(2024, 3, 5)},
      {"2024-03-05T00:00-05:00", Parts(2024, 3, 5), Parts(2024, 3, 5, 14)},
  };
  for (const auto& [zone, west] : {std::pair{"KWW5", true}, std::pair{"KWE-9", false}}) {
    const TZone tz(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      TDateTime value;
      ASSERT_TRUE(ParseDateOrZero(c.text, value));
      EXPECT_EQ(DecodeDateTime(value), west ? c.west : c.east);
    }
  }
}


// The JSON body's date-time fields and the edited row's date texts are read by the same
// reader; they differ only where the JSON writer has a form of its own (the time alone on the
// origin day) and in the row's range. Each case once set the two apart.
TEST(Iso8601, OneReaderForJsonFieldsAndRowDates) {
  const TZone utc("UTC0");
  using TRead = std::optional<TDateTimeParts>;
  struct TCase {
    const char* text;
    TRead json;  // ParseIsoDateTime, a JSON field
    TRead row;   // ISO8601ToLocalDateTime, an edited row's date
  };
  const TCase cases[] = {
      // Forms ISO 8601 has: a JSON field used to refuse them.
      {"20240305", Parts(2024, 3, 5), Parts(2024, 3, 5)},
      {"2024-065", Parts(2024, 3, 5), Parts(2024, 3, 5)},
      {"2024-W10-2", Parts(2024, 3, 5), Parts(2024, 3, 5)},
      {"2024-03-05T14", Parts(2024, 3, 5, 14), Parts(2024, 3, 5, 14)},
      {"2024-03-05T14:30:15.5", Parts(2024, 3, 5, 14, 30, 15, 500), Parts(2024, 3, 5, 14, 30, 15, 500)},
      {"2024-03-05T14:30:15,25", Parts(2024, 3, 5, 14, 30, 15, 250), Parts(2024, 3, 5, 14, 30, 15, 250)},
      {"2024-03-05T24:00", Parts(2024, 3, 6), Parts(2024, 3, 6)},
      {"2024-03-05T14:30Z", Parts(2024, 3, 5, 14, 30), Parts(2024, 3, 5, 14, 30)},
      {"2024-03-05T14:30+02:00", Parts(2024, 3, 5, 12, 30), Parts(2024, 3, 5, 12, 30)},
      // Not dates, or not ISO 8601: a JSON field used to read them.
      {"2024-02-30", std::nullopt, std::nullopt},
      {"2023-02-29", std::nullopt, std::nullopt},
      {"2024-03-05 14:30", std::nullopt, std::nullopt},
      // The JSON writer's own form: a time alone is on the origin day.
      {"08:05", Parts(1899, 12, 30, 8, 5), std::nullopt},
      {"23:59:59.999", Parts(1899, 12, 30, 23, 59, 59, 999), std::nullopt},
      {"24:00", Parts(1899, 12, 31), std::nullopt},
      {"08:05Z", std::nullopt, std::nullopt},
      // The row's date columns start at 0100; a JSON field reads back what the writer wrote.
      {"0001-01-01", Parts(1, 1, 1), std::nullopt},
      {"0099-12-31T23:59", Parts(99, 12, 31, 23, 59), std::nullopt},
  };
  auto read = [](auto&& reader, const char* text) -> TRead {
    try {
      return DecodeDateTime(reader(text));
    } catch (const EIso8601Error&) {
      return std::nullopt;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read([](const char* t) { return ParseIsoDateTime(t); }, c.text), c.json);
    EXPECT_EQ(read([](const char* t) { return ISO8601ToLocalDateTime(t); }, c.text), c.row);
  }
}

}  // namespace
