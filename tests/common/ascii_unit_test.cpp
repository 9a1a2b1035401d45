#include <gtest/gtest.h>

#include <string_view>

#include "common/Common.Ascii.h"

namespace {

// Only A-Z and a-z change: their neighbours and every byte above 0x7F stay as they are, so a
// fold by bit 5 or by the C locale would show here.
TEST(Ascii, FoldsOnlyTheLetters) {
  struct TCase {
    std::string_view in, lower, upper;
  };
  const TCase cases[] = {
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"@[`{", "@[`{", "@[`{"},
      {"\xC4\xE4\xC3\x84", "\xC4\xE4\xC3\x84", "\xC4\xE4\xC3\x84"},  // Latin-1 and UTF-8 letters
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
  }
}

TEST(Ascii, ComparesWithoutLetterCase) {
  struct TCase {
    std::string_view text, other;
    bool equal, starts, ends;
  };
  const TCase cases[] = {
      {"Bearer ", "bEARER ", true, true, true},
      {"gzip", "GZ", false, true, false},
      {"x-gzip", "GZIP", false, false, true},
      {"@", "`", false, false, false},  // 0x40 and 0x60 differ only in bit 5
      {"[", "{", false, false, false},
      {"\xC4", "\xE4", false, false, false},
      {"a", "ab", false, false, false},
      {"", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.other));
    EXPECT_EQ(IEquals(c.text, c.other), c.equal);
    EXPECT_EQ(IStartsWith(c.text, c.other), c.starts);
    EXPECT_EQ(IEndsWith(c.text, c.other), c.ends);
  }
}

TEST(Ascii, TrimsControlsAndBlanksOnly) {
  struct TCase {
    std::string_view in, out;
  };
  const TCase cases[] = {
      {"\t a b \r\n", "a b"},
      {std::string_view("\0\x01x\x1f ", 5), "x"},
      {"\x7fx\x7f", "\x7fx\x7f"},  // DEL is no blank
      {"\xA0x\xA0", "\xA0x\xA0"},  // nor a Latin-1 no-break space
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimControls(c.in), c.out);
}

}  // namespace
