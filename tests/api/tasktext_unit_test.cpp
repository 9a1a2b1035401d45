/*
 * Pins the exact text built for a task's number and title and for a date-time, with the first two
 * run from tables and the last under a fixed locale that the test restores afterwards.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "api/Api.ServiceImpl.h"
#include "api/Api.TaskText.h"

namespace {

TEST(BuildTaskNumber, JoinsTheNonEmptyPartsWithDots) {
  struct TCase {
    std::array<std::string, 6> parts;
    std::string number;
  };
  // A part counts as empty once trimmed, so a lone tab is skipped without leaving a double dot,
  // while "0" is kept: 4, 0 and 1 give 4.0.1.
  const TCase cases[] = {
      {{"12", "3", "", "", "", ""}, "12.3"},
      {{"7", "", "2", "", "", ""}, "7.2"},
      {{"4", "0", "", "", "", "1"}, "4.0.1"},
      {{"", "", "", "", "", ""}, ""},
      {{"", "", "", "", "", "9"}, "9"},
      {{" 5 ", "\t", "6", "", "", ""}, "5.6"},
      {{"-1", "2", "3", "4", "5", "6"}, "-1.2.3.4.5.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(BuildTaskNumber(c.parts), c.number);
  }
}

TEST(BuildTaskTitle, AddsEachTrimmedPartThatIsNotBlank) {
  struct TCase {
    std::string number, project, subject, title;
  };
  const TCase cases[] = {
      {"12.3", "Web Portal", "Login fails", "Task - 12.3 | Web Portal | Login fails"},
      {"", "Web Portal", "Login fails", "Task | Web Portal | Login fails"},
      {"12.3", "", "Login fails", "Task - 12.3 | Login fails"},
      {"", "", "  ", "Task"},
      {"5", "", "", "Task - 5"},
      {" 5 ", "  Web Portal\t", " Login fails ", "Task - 5 | Web Portal | Login fails"},
      {"", "", "Only subject", "Task | Only subject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(BuildTaskTitle(c.number, c.project, c.subject), c.title);
  }
}

TEST(RegionalDateTimeText, ShortDateAndLongTimeWithoutTimeAtMidnight) {
  const char* old = std::setlocale(LC_TIME, nullptr);
  // Copied before the next setlocale call, which may overwrite the string that the returned
  // pointer refers to.
  const std::string saved = old ? old : "C";
  std::setlocale(LC_TIME, "C");
  EXPECT_EQ(RegionalDateTimeText(EncodeDateTime({2024, 3, 5, 14, 30, 5, 0})), "03/05/24 14:30:05");
  EXPECT_EQ(RegionalDateTimeText(EncodeDateTime({2024, 3, 5, 0, 0, 0, 0})), "03/05/24");
  // The last part alone, set to 1, moves the value off midnight, so the time appears even though
  // it prints as 00:00:00.
  EXPECT_EQ(RegionalDateTimeText(EncodeDateTime({2024, 3, 5, 0, 0, 0, 1})), "03/05/24 00:00:00");
  std::setlocale(LC_TIME, saved.c_str());
}

}  // namespace
