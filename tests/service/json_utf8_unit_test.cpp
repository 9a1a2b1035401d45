// Texts that are not valid UTF-8 still give valid JSON.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "service/Http.Json.h"

// Each input goes through both string writers, and the two must agree byte for byte before the
// text is parsed back.
TEST(JsonUtf8, InvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct TCase {
    const char* name;
    std::string in, out;
  };
  // A bad sequence gives one mark for its longest well-formed beginning: F0 9F 98 is cut short and
  // gives one, while ED cannot be followed by A0, so ED A0 80 gives three. Literals such as "\xFF"
  // "b" are split because a hex escape would swallow the b as another digit.
  const std::vector<TCase> cases = {
      {"LoneFF", "a\xFF" "b", "a" + r + "b"},
      {"Latin1", "Caf\xE9", "Caf" + r},
      {"CutShort", "x\xC3", "x" + r},
      {"BadSecondByte", "\xC3\x28", r + "("},
      {"Surrogate", "\xED\xA0\x80", r + r + r},
      {"Overlong", "\xC0\xAF", r + r},
      {"AboveMax", "\xF4\x90\x80\x80", r + r + r + r},
      {"ThreeOfFour", "\xF0\x9F\x98" "!", r + "!"},
      {"StrayContinuation", "\x80" "a", r + "a"},
      {"ValidKept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string appended;
    AppendJsonString(appended, c.in);
    std::string written;
    {
      // The block destroys the writer before its target string is read.
      TJsonWriter w(written);
      w.String(c.in);
    }
    for (const std::string& out : {appended, written}) {
      EXPECT_EQ(out, "\"" + c.out + "\"") << c.name;
      boost::system::error_code ec;
      const auto parsed = boost::json::parse(out, ec);
      ASSERT_FALSE(ec) << c.name;
      EXPECT_EQ(std::string(parsed.as_string()), c.out) << c.name;
    }
  }
}
