// Named parameters and the Server key, without a database.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Params.h"
#include "db/Common.Database.Statement.h"

namespace {

// Checks two text parsers and the parameter lookup of a query with no server running.
// ConvertNamedParams turns named SQL parameters into question marks, and ParseDbServer splits a
// Server key into host, port and socket path. Each gets a table of cases that a parameterized test
// runs one by one, with a separate table for keys that must raise. The last two tests build
// connection and query objects but never connect.
struct NamedCase {
  const char* Label;
  std::string Input;
  std::string Sql;
  // Distinct names in order of first appearance, in the spelling met first: ":Id = :ID or :id"
  // gives just "Id".
  std::vector<std::string> Names;
  // One entry per question mark, an index into Names. Three uses of :TASK_ID give {0, 0, 0}, so
  // one value serves all three.
  std::vector<std::size_t> Positions;
};

class NamedParams : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedParams, Convert) {
  const NamedCase& c = GetParam();
  const TNamedSql got = ConvertNamedParams(c.Input);
  EXPECT_EQ(got.Sql, c.Sql);
  EXPECT_EQ(got.Names, c.Names);
  EXPECT_EQ(got.Positions, c.Positions);
}

// Quoted text and comments must come through unchanged, colons included. In 'a\' :B' the backslash
// keeps the string open past the inner quote, so :B is still text. Two dashes start a comment only
// before a blank: "1--:A" becomes "1--?". A doubled colon, := and a lone colon are not parameters
// either.
INSTANTIATE_TEST_SUITE_P(
    Table, NamedParams,
    ::testing::Values(
        NamedCase{"none", "select 1", "select 1", {}, {}},
        NamedCase{"three in order",
                  "where a = :A and b = :B and c = :C",
                  "where a = ? and b = ? and c = ?",
                  {"A", "B", "C"},
                  {0, 1, 2}},
        NamedCase{"repeated name binds one value",
                  "values (:TASK_ID, :TASK_ID, (select x from t where id = :TASK_ID))",
                  "values (?, ?, (select x from t where id = ?))",
                  {"TASK_ID"},
                  {0, 0, 0}},
        NamedCase{"names match without case", ":Id = :ID or :id", "? = ? or ?", {"Id"}, {0, 0, 0}},
        NamedCase{"name ends at a non-name character",
                  "(:A,:B_2)\n:C;",
                  "(?,?)\n?;",
                  {"A", "B_2", "C"},
                  {0, 1, 2}},
        NamedCase{"at the very end", "x=:LAST", "x=?", {"LAST"}, {0}},
        NamedCase{"single quotes",
                  "select ':A', 'it''s :B', :C",
                  "select ':A', 'it''s :B', ?",
                  {"C"},
                  {0}},
        NamedCase{"backslash escape in a string",
                  R"(select 'a\' :B', :C)",
                  R"(select 'a\' :B', ?)",
                  {"C"},
                  {0}},
        NamedCase{"double quotes", R"(select ":A", :B)", R"(select ":A", ?)", {"B"}, {0}},
        NamedCase{"backticks",
                  "select `odd:name` from t where x = :X",
                  "select `odd:name` from t where x = ?",
                  {"X"},
                  {0}},
        NamedCase{"double colon is no parameter", "select a::B, :C", "select a::B, ?", {"C"}, {0}},
        NamedCase{
            "colon without a name", "select @a := 1, ': ', :", "select @a := 1, ': ', :", {}, {}},
        NamedCase{"line comments",
                  "select 1 -- :A\n, :B # :C\n",
                  "select 1 -- :A\n, ? # :C\n",
                  {"B"},
                  {0}},
        NamedCase{
            "double dash without blank is no comment", "select 1--:A", "select 1--?", {"A"}, {0}},
        NamedCase{"block comment", "select /* :A */ :B", "select /* :A */ ?", {"B"}, {0}},
        NamedCase{"unterminated quote swallows the rest", "select ':A", "select ':A", {}, {}},
        NamedCase{"timestamp literal",
                  "where t > '2024-01-01 10:00:00' and u = :U",
                  "where t > '2024-01-01 10:00:00' and u = ?",
                  {"U"},
                  {0}}),
    [](const auto& info) {
      // Test names may not contain blanks or punctuation, so "three in order" becomes
      // three_in_order. Labels must still differ after this, as duplicate names are rejected.
      std::string name;
      for (const char* p = info.param.Label; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

struct ServerCase {
  std::string Key;
  std::string Host;
  unsigned Port;
  // Tells a written port from the default: "localhost" and "localhost:3306" both give 3306, but
  // only the second sets this.
  bool PortGiven;
  std::string Socket;
};

class ServerKey : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerKey, Parses) {
  const ServerCase& c = GetParam();
  const TDbServerAddress got = ParseDbServer(c.Key);
  // The inner parentheses keep the macro from splitting the braced list at its commas. The values
  // follow the member order of TDbServerAddress.
  EXPECT_EQ(got, (TDbServerAddress{c.Host, c.Port, c.PortGiven, c.Socket})) << c.Key;
}

// A leading slash makes the whole key a socket path, so the colon in "/odd:path/s" starts no port.
// A bare "::1" is all host; a port needs brackets, as in "[::1]:3310".
INSTANTIATE_TEST_SUITE_P(
    Forms, ServerKey,
    ::testing::Values(ServerCase{"localhost", "localhost", 3306, false, ""},
                      ServerCase{"db.example.org", "db.example.org", 3306, false, ""},
                      ServerCase{"127.0.0.1:3307", "127.0.0.1", 3307, true, ""},
                      ServerCase{"localhost:3306", "localhost", 3306, true, ""},
                      ServerCase{"/run/db/x.sock", "", 3306, false, "/run/db/x.sock"},
                      ServerCase{"/odd:path/s", "", 3306, false, "/odd:path/s"},
                      ServerCase{"::1", "::1", 3306, false, ""},
                      ServerCase{"[::1]", "::1", 3306, false, ""},
                      ServerCase{"[::1]:3310", "::1", 3310, true, ""},
                      ServerCase{"h:65535", "h", 65535, true, ""},
                      // No trimming: a blank shows when connecting.
                      ServerCase{" h ", " h ", 3306, false, ""}));

class BadServerKey : public ::testing::TestWithParam<std::string> {};

TEST_P(BadServerKey, Raises) {
  EXPECT_THROW(ParseDbServer(GetParam()), EDatabaseError) << GetParam();
}

// A port is digits only, from 1 to 65535, so 0 and 65536 fail just outside the range. Brackets
// must be closed, hold a host, and be followed by nothing or by a colon and port.
INSTANTIATE_TEST_SUITE_P(Forms, BadServerKey,
                         ::testing::Values("", "h:", ":3306", "h:0", "h:65536", "h:33o6", "h:-1",
                                           "h: 3306", "[::1", "[]:3306", "[::1]3306", "[::1]:"));

TEST(DbConnection, FormDefaults) {
  TDbConnection uc;
  EXPECT_EQ(uc.Database, "Zolva");
  EXPECT_EQ(uc.Username, "root");
  EXPECT_FALSE(uc.Connected());
}

// Parameters are known from the SQL text as soon as the query is built, so no connection is needed
// here.
TEST(DbQuery, UnknownParameterNamesItself) {
  TDbConnection uc;
  TDbQuery q(uc, "select :A");
  q.ParamByName("a").AsString("x");  // names match without case
  try {
    q.ParamByName("B");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'B' not found");
  }
}

}  // namespace
