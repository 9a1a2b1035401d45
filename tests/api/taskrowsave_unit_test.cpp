// The parameters a row save binds, read back from the statement before anything reaches a
// server: the connection below is never opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>

#include "TimeZoneScope.h"
#include "common/Common.Iso8601.h"
#include "api/Api.ServiceImpl.h"
#include "api/Api.Sql.h"

namespace {

// Turns a bound value into text so that each expectation can be one plain string. Quotes keep an
// empty string ('') apart from NULL and make leading or trailing blanks visible. The date or
// date-time prefix comes from Kind, so a midnight bound as a date-time would not match an expected
// date.
std::string Shown(const TDbParam& AParam) {
  const TDbValue& v = AParam.Value();
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* text = std::get_if<std::string>(&v)) return "'" + *text + "'";
  if (const auto* t = std::get_if<TDbTime>(&v)) {
    // The longest text for a four-digit year, "date-time 9999-12-31 23:59:59", takes 29 characters
    // plus the terminator; snprintf would cut anything longer to fit.
    char out[48];
    std::snprintf(out, sizeof out, "%s %04d-%02d-%02d %02d:%02d:%02d",
                  t->Kind == TDbTime::TKind::Date ? "date" : "date-time", t->Year, t->Month, t->Day, t->Hour,
                  t->Minute, t->Second);
    return out;
  }
  // A value of another type gives a marker that no expectation contains, so the comparison fails
  // instead of passing unnoticed.
  return "<other>";
}

// Connection has to stay declared before Save: members are built in declaration order and Save is
// constructed from Connection, then destroyed ahead of it.
struct TSaveStatement {
  TDbConnection Connection;
  TDbQuery Save{Connection, ApiSql::SaveTaskRow};

  // "TASK_DATE / STATUS_DATE" as bound, or the message of what was raised.
  std::string Dates(const TTaskRowSave& AItem, TDateTime ALocalNow) {
    // Only EIso8601Error becomes text to compare. Another exception leaves Dates and makes
    // googletest fail the case.
    try {
      BindTaskRowSave(Save, AItem, ALocalNow);
    } catch (const EIso8601Error& e) {
      return e.what();
    }
    return Shown(Save.ParamByName("TASK_DATE")) + " / " + Shown(Save.ParamByName("STATUS_DATE"));
  }
};

// Fills the key and the two dates under test; the other fields keep their defaults.
TTaskRowSave Row(const std::string& ATaskDate, const std::string& AStatusDate) {
  TTaskRowSave row;
  row.taskItemId = "T1";
  row.taskDate = ATaskDate;
  row.statusDate = AStatusDate;
  return row;
}

// The time of day is not zero on purpose: if it leaked into a blank status date, the result would
// show 14:30:15 instead of 00:00:00.
const TDateTime kNow = EncodeDateTime({2024, 3, 5, 14, 30, 15, 250});

// The expected text is either both bound dates joined by " / " or the whole error message. The
// name becomes part of the test's name, so it must be unique in the list and hold no blanks or
// punctuation.
struct TDatesCase {
  const char* name;
  const char* taskDate;
  const char* statusDate;
  const char* expected;
};

class TaskRowSaveDates : public ::testing::TestWithParam<TDatesCase> {};

// UTC: texts with a zone keep their clock time once converted.
TEST_P(TaskRowSaveDates, BindsTheDatesOrRefusesTheRow) {
  // Set before the binding, because a text with an offset is converted to local time and the
  // machine's own zone could change the day. Under UTC, 2024-03-05T23:30-01:00 is 00:30 on 6
  // March.
  const TZone utc("UTC0");
  TSaveStatement statement;
  EXPECT_EQ(statement.Dates(Row(GetParam().taskDate, GetParam().statusDate), kNow), GetParam().expected);
}

// Some days worked out: in 2024 January and February have 31 + 29 = 60 days, so day 065 is 5
// March; week 10 starts on Monday 4 March, so its day 2 is also the 5th. 0100-01-01T00:30+01:00 is
// 23:30 on 0099-12-31 in UTC, one day too early, and 9999-12-31T24:00 is the midnight that begins
// the year 10000.
INSTANTIATE_TEST_SUITE_P(
    Rules, TaskRowSaveDates,
    ::testing::Values(
        // A blank task date clears the column, a blank status date is today.
        TDatesCase{"BothBlank", "", "", "NULL / date 2024-03-05 00:00:00"},
        TDatesCase{"BlanksAndControlsCountAsBlank", " \t", "\r\n ", "NULL / date 2024-03-05 00:00:00"},
        TDatesCase{"TaskDateGiven", "2024-02-29", "", "date 2024-02-29 00:00:00 / date 2024-03-05 00:00:00"},
        TDatesCase{"StatusDateGivenIsNotToday", "", "2023-12-31", "NULL / date 2023-12-31 00:00:00"},
        TDatesCase{"OnlyTheDatePartIsBound", "2024-03-05T23:59:59.999", "20240305T000001",
                   "date 2024-03-05 00:00:00 / date 2024-03-05 00:00:00"},
        TDatesCase{"OffsetsMoveTheDay", "2024-03-05T23:30-01:00", "2024-03-06T00:30+01:00",
                   "date 2024-03-06 00:00:00 / date 2024-03-05 00:00:00"},
        TDatesCase{"OrdinalAndWeekForms", "2024-065", "2024-W10-2",
                   "date 2024-03-05 00:00:00 / date 2024-03-05 00:00:00"},
        // The first and last days of the range, in both columns.
        TDatesCase{"FirstDay", "0100-01-01", "0100-01-01T23:59", "date 0100-01-01 00:00:00 / date 0100-01-01 00:00:00"},
        TDatesCase{"LastDay", "9999-12-31", "9999-12-31T23:59:59.999",
                   "date 9999-12-31 00:00:00 / date 9999-12-31 00:00:00"},
        TDatesCase{"LastDayReachedThroughAnOffset", "9999-12-31T23:00+05:00", "",
                   "date 9999-12-31 00:00:00 / date 2024-03-05 00:00:00"},
        TDatesCase{"TaskDateBeforeTheRange", "0099-12-31", "",
                   "Date out of range (0100-01-01 to 9999-12-31): 0099-12-31"},
        TDatesCase{"StatusDateBeforeTheRange", "", "0099-12-31T23:59",
                   "Date out of range (0100-01-01 to 9999-12-31): 0099-12-31T23:59"},
        TDatesCase{"StatusDatePushedPastTheRangeByMidnight", "", "9999-12-31T24:00",
                   "Date out of range (0100-01-01 to 9999-12-31): 9999-12-31T24:00"},
        TDatesCase{"TaskDatePushedBeforeTheRangeByItsOffset", "0100-01-01T00:30+01:00", "",
                   "Date out of range (0100-01-01 to 9999-12-31): 0100-01-01T00:30+01:00"},
        TDatesCase{"YearZero", "0000-01-01", "", "Date out of range (0100-01-01 to 9999-12-31): 0000-01-01"},
        // Forms that cannot be read.
        TDatesCase{"DayMonthYearWithSlashes", "05/03/2024", "", "Invalid date string: 05/03/2024"},
        TDatesCase{"FiveDigitYear", "10000-01-01", "", "Invalid date string: 10000-01-01"},
        TDatesCase{"YearAndMonthOnly", "", "2024-03", "Invalid date string: 2024-03"},
        TDatesCase{"LeadingBlank", "", " 2024-03-05", "Invalid date string:  2024-03-05"},
        TDatesCase{"NoSuchDay", "2023-02-29", "", "Invalid date string: 2023-02-29"},
        TDatesCase{"HourPastTheDay", "2024-03-05T25", "", "Invalid time string: 2024-03-05T25"},
        TDatesCase{"OneDigitOffset", "", "2024-03-05T14:30+1", "Invalid time Offset string: 2024-03-05T14:30+1"},
        // The task date is read first, so its fault is the one reported.
        TDatesCase{"BothUnreadable", "05/03/2024", "2024-13-01", "Invalid date string: 05/03/2024"}),
    [](const auto& info) { return std::string(info.param.name); });

// Today is the local date of the clock's time, whatever the time of day.
TEST(TaskRowSave, BlankStatusDateIsTheDayOfTheGivenTime) {
  struct TCase {
    TDateTimeParts now;
    const char* expected;
  };
  // The last and first millisecond of neighbouring days: rounding 23:59:59.999 up would give
  // 2025-01-01 in the first row and leave the supported range in the last.
  const TCase cases[] = {
      {{2024, 12, 31, 23, 59, 59, 999}, "date 2024-12-31 00:00:00"},
      {{2025, 1, 1, 0, 0, 0, 0}, "date 2025-01-01 00:00:00"},
      {{2024, 2, 29, 12, 0, 0, 0}, "date 2024-02-29 00:00:00"},
      {{9999, 12, 31, 23, 59, 59, 999}, "date 9999-12-31 00:00:00"},
  };
  for (const TCase& c : cases) {
    // A new statement for each case, so a value bound by an earlier one cannot satisfy the check.
    TSaveStatement statement;
    // No zone is set here: the time passed in is already local and both texts are blank, so there
    // is no offset to convert.
    BindTaskRowSave(statement.Save, Row("", ""), EncodeDateTime(c.now));
    EXPECT_EQ(Shown(statement.Save.ParamByName("STATUS_DATE")), c.expected) << c.expected;
  }
}

// Each text reaches its own column exactly as received; the task and its number are not written.
TEST(TaskRowSave, TextsAreBoundUnchangedToTheirColumns) {
  // The texts differ from one another, so two swapped columns would show up as mismatches.
  TTaskRowSave row;
  row.taskItemId = " T-1 ";
  row.taskId = "not used";
  row.taskNum = 7;
  row.application = "app";
  row.version = "1.2";
  row.reportedBy = "Reporter";
  row.assignedTo = "Assignee";
  row.status = "OPEN ";
  row.fixedVersion = "1.3";
  row.formSection = "section";
  row.issue = "line 1\r\nline 2";
  // Stays an empty string, unlike a blank task date, which is bound as NULL.
  row.notes = "";
  TSaveStatement statement;
  BindTaskRowSave(statement.Save, row, kNow);
  // Parameter names paired with the output of Shown, hence the inner quotes. The version field
  // goes to APP_VERSION, the one name here that is not simply the field's own in capitals with
  // underscores.
  const std::pair<const char*, const char*> expected[] = {
      {"TASK_ITEM_ID", "' T-1 '"}, {"APPLICATION", "'app'"},   {"APP_VERSION", "'1.2'"},
      {"REPORTED_BY", "'Reporter'"}, {"ASSIGNED_TO", "'Assignee'"}, {"STATUS", "'OPEN '"},
      {"FIXED_VERSION", "'1.3'"},  {"FORM_SECTION", "'section'"}, {"ISSUE", "'line 1\r\nline 2'"},
      {"NOTES", "''"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which column
  // failed.
  for (const auto& [name, value] : expected) EXPECT_EQ(Shown(statement.Save.ParamByName(name)), value) << name;
}

}  // namespace
