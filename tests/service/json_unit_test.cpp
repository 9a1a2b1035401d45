/*
 * Pins down the exact JSON text the service layer writes and the values and error messages it
 * produces when reading. Small described structs are written field by field and compared byte for
 * byte with the expected body, including ids, indentation and CR LF line ends. The reading tests
 * fill the same structs from text and check which fields change, how null and unknown members are
 * treated, and the path given in an error. The last tests cover the writer's use of its buffer and
 * the size estimate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>

#include "service/Http.Json.h"

namespace {

// The time defaults to midnight, which the formatter treats as no time at all.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

struct TOption {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(TOption, (), (name))

struct THeader {
  std::string title;
};
BOOST_DESCRIBE_STRUCT(THeader, (), (title))

struct TResult {
  std::int32_t count = 0;
  // A null pointer is written as null, while an empty list is written as [], so the two stay
  // distinguishable.
  std::shared_ptr<THeader> task;
  std::vector<std::shared_ptr<TOption>> items;
  std::vector<std::shared_ptr<TOption>> others;
};
// Fields are written in the order of this list. "$id" is not among them: the writer adds it to
// each object.
BOOST_DESCRIBE_STRUCT(TResult, (), (count, task, items, others))

// Every field kind once; "FHidden" goes out as "Hidden".
struct TBase {
  // The prefix is dropped in both directions: the reading test fills this field from "Hidden".
  std::string FHidden = "h";
};
BOOST_DESCRIBE_STRUCT(TBase, (), (FHidden))
struct TKinds : TBase {
  std::int32_t num = -7;
  bool flag = true;
  double ratio = 0.25;
  TDateTime when = At(2024, 3, 5, 14, 30);
  // The same moment as "when", yet written differently: a TDateTime field gives ISO text, a
  // variant gives the day number.
  TVariant any = At(2024, 3, 5, 14, 30);
};
// Naming TBase here makes the inherited field reachable through the description; without it
// "Hidden" would not be reported as part of TKinds.
BOOST_DESCRIBE_STRUCT(TKinds, (TBase), (num, flag, ratio, when, any))

std::string Crlf(std::string text) {  // test texts use "\n"; the wire uses CR LF
  std::string out;
  for (char c : text) {
    // Adds a CR before every LF, so the input must not contain CR LF already, or the CR would be
    // doubled.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

TEST(ServiceJson, EscapesQuotesBackslashesAndControlsOnly) {
  struct TCase {
    std::string in, out;
  };
  const std::vector<TCase> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001F")"},
      {"\x0b\x1b", R"("\u000B\u001B")"},
      {"/ \x7f", "\"/ \x7f\""},                        // solidus and DEL stay as they are
      {"Zo\xc3\xab \xe2\x82\xac", "\"Zo\xc3\xab \xe2\x82\xac\""},  // UTF-8 unescaped
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(boost::json::parse(out).as_string(), c.in);  // and it is valid JSON
  }
}

TEST(ServiceJson, DateTimesTakeTheShortestIsoForm) {
  struct TCase {
    TDateTime in;
    const char* out;
  };
  // Midnight drops the time, zero seconds are dropped, and milliseconds always take three digits,
  // so 7 gives .007. On 1899-12-30 the date is dropped instead, unless the time is midnight too,
  // which leaves the date.
  const std::vector<TCase> cases = {
      {TDateTime{}, "1899-12-30"},
      {At(2024, 3, 5), "2024-03-05"},
      {At(2024, 3, 5, 14, 30), "2024-03-05T14:30"},
      {At(2024, 3, 5, 14, 30, 9), "2024-03-05T14:30:09"},
      {At(2024, 3, 5, 14, 30, 9, 7), "2024-03-05T14:30:09.007"},
      {At(2024, 3, 5, 0, 0, 0, 120), "2024-03-05T00:00:00.120"},
      {At(1899, 12, 30, 8, 5), "08:05"},  // the origin day: the time alone
      {At(1899, 12, 30, 23, 59, 59, 999), "23:59:59.999"},
      {At(1899, 12, 29), "1899-12-29"},
      {At(1, 1, 1), "0001-01-01"},
      {At(9999, 12, 31, 23, 59), "9999-12-31T23:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIsoDateTime(c.in), c.out);
    EXPECT_EQ(FormatIsoDateTime(ParseIsoDateTime(c.out)), c.out);  // reads back what it writes
  }
  // Unpadded parts, values out of range, a wrong separator and an unfinished time are each refused
  // rather than repaired.
  for (const char* bad : {"2024-3-5", "2024-13-01", "2024-03-05X10:00", "25:00", "2024-03-05T1", "x"})
    EXPECT_THROW(ParseIsoDateTime(bad), EIso8601Error) << bad;
}

TEST(ServiceJson, NumbersKeepFifteenSignificantDigits) {
  struct TCase {
    double in;
    const char* out;
  };
  // Rounding to 15 digits hides binary noise: 0.1 + 0.2 is stored slightly above 0.3 and comes out
  // as 0.3. Trailing zeros are dropped, and very large or small values take an exponent. NaN and
  // infinity become null because JSON has no number for them.
  const std::vector<TCase> cases = {
      {At(2024, 3, 5, 14, 30).Value, "45356.6041666667"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3.0, "0.333333333333333"},
      {0, "0"},
      {-2.5, "-2.5"},
      {45356, "45356"},
      {123456789012345678.0, "1.23456789012346e+17"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_NO_THROW(boost::json::parse(out));
  }
}

TEST(ServiceJson, VariantsAreNullNumberOrString) {
  struct TCase {
    TVariant in;
    const char* out;
  };
  // Both an unset variant and an explicit null give null. A date without a time is a whole day
  // number, 45356, with no decimal point.
  const std::vector<TCase> cases = {
      {std::monostate{}, "null"},
      {nullptr, "null"},
      {At(2024, 3, 5, 14, 30), "45356.6041666667"},
      {At(2024, 3, 5), "45356"},
      {std::string("a\"b"), R"("a\"b")"},
      {std::int32_t{-12}, "-12"},
  };
  for (const auto& c : cases) {
    std::string out;
    TJsonWriter w(out);
    WriteField(w, c.in);
    w.Finish();
    EXPECT_EQ(out, c.out);
  }
}

TEST(ServiceJson, TransferObjectsNumberDepthFirstAndWriteEveryField) {
  TResult r;
  r.count = 2;
  r.task = std::make_shared<THeader>(THeader{"T"});
  r.items = {std::make_shared<TOption>(TOption{"a"}), std::make_shared<TOption>(TOption{""})};
  // Ids are given as objects are entered: the result is 1, its task 2, and the two items 3 and 4.
  // Lists get no id of their own.
  EXPECT_EQ(TransferObjectToJson(r), Crlf(R"({
    "$id": 1,
    "count": 2,
    "task": {
        "$id": 2,
        "title": "T"
    },
    "items": [
        {
            "$id": 3,
            "name": "a"
        },
        {
            "$id": 4,
            "name": ""
        }
    ],
    "others": []
})"));

  // An empty result, and numbering starts again for the next body.
  EXPECT_EQ(TransferObjectToJson(TResult{}), Crlf(R"({
    "$id": 1,
    "count": 0,
    "task": null,
    "items": [],
    "others": []
})"));
}

TEST(ServiceJson, FieldKindsBaseFieldsFirstAndFPrefixDropped) {
  EXPECT_EQ(TransferObjectToJson(TKinds{}), Crlf(R"({
    "$id": 1,
    "Hidden": "h",
    "num": -7,
    "flag": true,
    "ratio": 0.25,
    "when": "2024-03-05T14:30",
    "any": 45356.6041666667
})"));
}

TEST(ServiceJson, JsonValuesKeepMemberOrderAndWriteEmptyContainersShort) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = boost::json::array{};
  o["m"] = boost::json::object{};
  // Mixed kinds in one array show that each element gets its own line, whereas an empty container
  // stays on the line of its name.
  o["list"] = boost::json::array{true, nullptr, 1.5, "x"};
  EXPECT_EQ(JsonValueToText(o), Crlf(R"({
    "z": 1,
    "a": [],
    "m": {},
    "list": [
        true,
        null,
        1.5,
        "x"
    ]
})"));
  EXPECT_EQ(JsonValueToText(boost::json::object{}), "{}");
}

TEST(ServiceJson, ReadingMatchesFieldNamesExactlyAndReportsThePath) {
  TResult r;
  // Set beforehand so that a field no member matches can be seen to keep its value instead of
  // being reset.
  r.count = 9;
  // "extra" holds a number under "name", which would be an error in items; it passes because
  // unknown members are skipped without checking types.
  ReadTransferObject(R"({"$id": 5, "COUNT": 1, "items": [{"name": "x"}, null], "extra": [{"name": 1}]})", r);
  EXPECT_EQ(r.count, 9);  // "COUNT" is not "count": the field keeps its value
  // Must stop the test on failure, since the next lines index into the list.
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0]->name, "x");
  EXPECT_EQ(r.items[1], nullptr);
  EXPECT_EQ(r.task, nullptr);

  struct TCase {
    const char* body;
    const char* message;
  };
  // Integers must be whole and fit 32 bits, so 1.5 and 3000000000 fail alike. Indexes count null
  // elements, hence items[2]. A syntax error wins over an earlier wrong type: the row with
  // "count": "1" reports offset 25, where } stands in place of an element or ]. Text after the
  // body is an error too, at offset 13 where the second object starts.
  const std::vector<TCase> cases = {
      {R"({"count": "1"})", "Expected an integer but found a string at $.count"},
      {R"({"count": 1.5})", "Expected a 32-bit integer at $.count"},
      {R"({"count": 3000000000})", "Expected a 32-bit integer at $.count"},
      {R"({"items": [{"name": 1}]})", "Expected a string but found a number at $.items[0].name"},
      {R"({"items": {}})", "Expected an array but found an object at $.items"},
      {R"({"task": []})", "Expected an object but found an array at $.task"},
      {R"([])", "Expected an object but found an array at $"},
      {R"({"items": [{"name": "a"}, null, {"name": 1}]})", "Expected a string but found a number at $.items[2].name"},
      // The first value that does not fit is reported; the text must still be JSON throughout.
      {R"({"task": 5, "count": "x"})", "Expected an object but found a number at $.task"},
      {R"({"count": "1", "items": [})", "Malformed JSON at offset 25: syntax error"},
      {R"({"count": 1} {})", "Malformed JSON at offset 13: extra data"},
  };
  for (const auto& c : cases) {
    TResult target;
    try {
      ReadTransferObject(c.body, target);
      // Without this a body that is wrongly accepted would leave the case with no expectation and
      // let it pass.
      ADD_FAILURE() << c.body;
    } catch (const EInvalidJson& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ServiceJson, ReadingKeepsWhatIsBoundWithinAFewTimesTheBodysLength) {
  auto list = [](std::size_t n, const std::string& item) {
    // The 100,000 digits sit under a name TResult does not have, so they must be passed over
    // without being kept.
    std::string body = R"({"skipped": [)" + std::string(100000, '1') + R"(], "items": [)";
    for (std::size_t i = 0; i < n; ++i) body += (i ? "," : "") + item;
    return body + R"(], "count": 3, "task": {"title": "t\u00e9)" + std::string(10000, 'x') + R"("}})";
  };
  // Members nothing reads cost nothing; a string that came in parts (escapes) is whole.
  TResult named;
  ReadTransferObject(list(20000, R"({"name": "x"})"), named);
  EXPECT_EQ(named.items.size(), 20000u);
  EXPECT_EQ(named.count, 3);
  ASSERT_NE(named.task, nullptr);
  EXPECT_EQ(named.task->title, "t\xC3\xA9" + std::string(10000, 'x'));

  // Empty objects cost far more than their three bytes each: such a list is refused.
  TResult empty;
  try {
    ReadTransferObject(list(20000, "{}"), empty);
    ADD_FAILURE() << "a list of 20,000 empty objects was bound";
  } catch (const EInvalidJson& e) {
    // rfind from position 0 tests for a prefix; the index at which the list is refused is
    // deliberately left open.
    EXPECT_EQ(std::string(e.what()).rfind("More values than the body's length allows at $.items[", 0), 0u) << e.what();
  }
}

TEST(ServiceJson, ReadsEveryFieldKind) {
  TKinds k;
  ReadTransferObject(R"({"Hidden": null, "num": 4.0, "flag": false, "ratio": 2,
      "when": "2024-03-05T14:30", "any": 45356.5})",
                     k);
  EXPECT_EQ(k.FHidden, "");  // null gives the empty string
  // 4.0 is accepted for an integer field because it has no fraction.
  EXPECT_EQ(k.num, 4);
  EXPECT_FALSE(k.flag);
  EXPECT_EQ(k.ratio, 2.0);
  EXPECT_EQ(k.when, At(2024, 3, 5, 14, 30));
  // A number with a fraction becomes a date in a variant, while 3 in the cases below becomes a
  // 32-bit integer.
  EXPECT_EQ(std::get<TDateTime>(k.any).Value, 45356.5);

  struct TCase {
    const char* json;
    TVariant expected;
  };
  for (const auto& c : std::vector<TCase>{{"null", nullptr}, {"\"s\"", std::string("s")}, {"3", std::int32_t{3}}}) {
    TVariant v;
    ReadJson(c.json, JsonSlotOf(v));
    EXPECT_EQ(v, c.expected) << c.json;
  }
}

TEST(ServiceJson, WriterAppendsToReusedBuffersAndIndentsDeepNesting) {
  std::string buffer(10000, 'x');  // a buffer that held a longer body before
  // assign replaces the content but keeps the large capacity, so the writer must go by the text's
  // length, not the room behind it.
  buffer.assign("prefix:");
  {
    TJsonWriter w(buffer);
    w.Bool(true);
    w.Finish();
    EXPECT_EQ(buffer, "prefix:true");
    w.Null();  // writing may go on after Finish
  }
  EXPECT_EQ(buffer, "prefix:truenull");

  // Deeper than the writer's ready-made indent.
  constexpr int kDepth = 24;
  std::string expected, out;
  // The outermost bracket has no line break before it; level i starts a new line with four spaces
  // per level, so the 1 in the middle stands behind 96 spaces.
  for (int i = 0; i < kDepth; ++i) expected += (i ? "\r\n" + std::string(i * 4, ' ') : "") + "[";
  expected += "\r\n" + std::string(kDepth * 4, ' ') + "1";
  for (int i = kDepth - 1; i >= 0; --i) expected += "\r\n" + std::string(i * 4, ' ') + "]";
  {
    TJsonWriter w(out);
    for (int i = 0; i < kDepth; ++i) {
      // Item announces an element of the enclosing array. The outermost array is in none, so it
      // goes without.
      if (i) w.Item();
      w.BeginArray();
    }
    w.Item();
    w.Int(1);
    for (int i = 0; i < kDepth; ++i) w.EndArray();
  }
  // Compared only after the writer's block has ended, since Finish is not called here.
  EXPECT_EQ(out, expected);
}

TEST(ServiceJson, SizeEstimateCoversBodiesWithoutEscapes) {
  // The estimate lets a body be allocated once; it may only fall short by escapes.
  TResult r;
  r.task = std::make_shared<THeader>(THeader{"title"});
  // Names run from 0 to 49 characters, so the estimate has to follow actual text lengths and not
  // an average.
  for (int i = 0; i < 50; ++i) r.items.push_back(std::make_shared<TOption>(TOption{std::string(i, 'n')}));
  const TResult empty;
  // The empty result matters too: null and [] still take up room that the estimate must include.
  for (const TResult* v : std::vector<const TResult*>{&r, &empty}) EXPECT_GE(EstimateTransferObject(*v, 0), TransferObjectToJson(*v).size());
  EXPECT_GE(EstimateTransferObject(TKinds{}, 0), TransferObjectToJson(TKinds{}).size());
}
