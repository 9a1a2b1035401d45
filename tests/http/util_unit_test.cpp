/*
 * Pins down the exact output of the HTTP text helpers, from base URLs, Vary lists and message
 * templates to percent decoding, dates and Host values. Most tests feed a table of inputs to one
 * helper and stream the input into the failure message, so a broken row can be told from the
 * others. Dates and Host values are also held against an outside reference: the C library and the
 * authority grammar of Boost.URL.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/url/parse.hpp>

#include "http/Http.DispatchTarget.h"
#include "http/Http.Util.h"

TEST(HttpUtil, JoinServerUrlAddsExactlyOneSlash) {
  struct TCase {
    const char* base;
    const char* expected;
  };
  const TCase cases[] = {
      {"http://+:8080/kw", "http://+:8080/kw/api"},
      {"http://+:8080/kw/", "http://+:8080/kw/api"},
      {"http://+:8080", "http://+:8080/api"},
      {"", "/api"},
      // Only one character is looked at: nothing else is normalised.
      {"http://+:8080/kw//", "http://+:8080/kw//api"},
      {" http://x/kw ", " http://x/kw /api"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinServerUrl(c.base, "api"), c.expected) << c.base;
}

TEST(HttpUtil, ParseBaseUrl) {
  // Path keeps its case, escape and trailing slash, while Segments are split and decoded: %41 is
  // A, so "%41pi" becomes "Api".
  const TBaseUrl url = ParseBaseUrl("http://+:8123/Kw/%41pi/");
  EXPECT_EQ(url.Host, "+");
  EXPECT_EQ(url.Port, 8123);
  EXPECT_EQ(url.Path, "/Kw/%41pi/");
  EXPECT_EQ(url.Segments, (std::vector<std::string>{"Kw", "Api"}));
  EXPECT_EQ(ParseBaseUrl("http://localhost/x").Port, 80);
  EXPECT_EQ(ParseBaseUrl("https://localhost/x").Port, 443);
  // Refused are an empty text, a missing scheme, one other than http or https, a missing host, and
  // ports outside the range, such as 65536, one too many.
  for (const char* bad : {"", "kw/api", "ftp://h/x", "http://:80/x", "http://h:65536/x", "http://h:-1/x"})
    EXPECT_THROW(ParseBaseUrl(bad), std::invalid_argument) << bad;
}

TEST(HttpUtil, AppendVary) {
  struct TCase {
    const char* current;
    const char* expected;
  };
  // Names are compared as whole tokens without regard to case, and a star already covers every
  // header. A substring search would find the name inside "Accept-Encodings" and add nothing.
  const TCase cases[] = {
      {"", "Accept-Encoding"},
      {"Origin", "Origin,Accept-Encoding"},
      {"*", "*"},
      {"accept-encoding", "accept-encoding"},
      {"Origin, Accept-Encoding", "Origin, Accept-Encoding"},
      {"Accept-Encodings", "Accept-Encodings,Accept-Encoding"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendVary(c.current, "Accept-Encoding"), c.expected) << c.current;
}

TEST(HttpUtil, FormatIndexed) {
  const std::vector<std::string> args = {"msg", "EType", "line", "", "CODE"};
  EXPECT_EQ(FormatIndexed("(%1:s: %4:s) %0:s - %2:s", args), "(EType: CODE) msg - line");
  EXPECT_EQ(FormatIndexed("Internal server error: %4:s", args), "Internal server error: CODE");
  // Plain %s takes the arguments in turn, %% gives one percent sign, and index 9, past the five
  // arguments, gives nothing instead of failing.
  EXPECT_EQ(FormatIndexed("%s/%s 100%% %9:s.", args), "msg/EType 100% .");
}

TEST(HttpUtil, TrimAndDecode) {
  EXPECT_EQ(TrimControls("\t a b \r\n"), "a b");
  EXPECT_EQ(TrimControls("   "), "");
  EXPECT_EQ(PercentDecode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(PercentDecode("100%"), "100%") << "a broken escape is kept as written";
  EXPECT_EQ(DecodedPathSegments("//a/%62//c/"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HttpUtil, BasePathKeepsNoTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"/", ""}, {"//", ""}, {"/kw/api", "/kw/api"}, {"/kw/api/", "/kw/api"},
      {"/kw/api//", "/kw/api"}, {"/kw//api", "/kw//api"},
  };
  // Only slashes at the end go, however many; a doubled one inside the path stays.
  for (const auto& [path, base] : cases) EXPECT_EQ(TrimBasePath(path), base) << path;
}

TEST(HttpUtil, HttpDateIsImfFixdateInUtc) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(HttpDate(seconds), text) << seconds;
}

// The C library is the reference: every day (at a time of day that moves through the hours)
// from 1900 to 2200, which covers leap days and the century rules, and a few far instants.
TEST(HttpUtil, HttpDateAgreesWithTheCLibrary) {
  auto reference = [](std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text);
  };
  for (std::int64_t day = -25567; day <= 84006; ++day) {
    // The time of day moves on by 7919 seconds a day and wraps at 86400: day 11 gives 87109 %
    // 86400 = 709. Before 1970 the remainder is negative too, so day -1 gives -94319.
    const std::int64_t seconds = day * 86400 + (day * 7919) % 86400;
    ASSERT_EQ(HttpDate(seconds), reference(seconds)) << seconds;
  }
  // The last seconds of 31 and 30 December 1969, where division must round down, and of the year
  // 9999, the last with four digits.
  for (const std::int64_t seconds : {-1LL, -86401LL, 253402300799LL})
    EXPECT_EQ(HttpDate(seconds), reference(seconds)) << seconds;
}

TEST(HttpUtil, HostValueFastFormAgreesWithTheFullGrammar) {
  struct TCase {
    const char* value;
    bool sound;
  };
  const TCase cases[] = {
      {"h", true},
      {"tasks.example.org", true},
      {"tasks.example.org:443", true},
      {"127.0.0.1:2004", true},
      {"h:", true},  // an empty port is allowed
      {"h:99999999999", true},
      {"a-b.c-d", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"xn--bcher-kva.example", true},
      {"caf%C3%A9.example", true},
      {"a_b", true},
      {"a!b", true},
      {"", false},
      {":80", false},
      {"u@h", false},
      {"u:p@h:80", false},
      {"x/y", false},
      {"a b", false},
      {"h:8x", false},
      {"h:80:90", false},
      {"[::1", false},
      {"h?q", false},
      {"h#f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSoundHostValue(c.value), c.sound) << '"' << c.value << '"';
    // The quick form must never decide otherwise than the grammar it stands for.
    const auto authority = boost::urls::parse_authority(c.value);
    // The grammar itself accepts a user part and an empty host, so "u@h" and ":80" have to be
    // ruled out separately.
    const bool grammar = authority && !authority->has_userinfo() && !authority->encoded_host().empty();
    EXPECT_EQ(IsSoundHostValue(c.value), grammar) << '"' << c.value << '"';
  }
}
