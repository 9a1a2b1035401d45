// The Server key as a list, the order servers are tried in, and the connection keys beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExeFolder.h"
#include "config/Common.Config.h"
#include "db/Common.Database.Connection.h"

namespace {

struct ListCase {
  // Expected holds what the parser must return for Key, in the same order and with nothing dropped
  // or added.
  const char* Label;
  std::string Key;
  std::vector<std::string> Texts;  // each entry as it names the server
};

class ServerList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServerList, SplitsAtCommasAndParsesEachEntry) {
  const ListCase& c = GetParam();
  const std::vector<TDbServerEntry> got = ParseDbServerList(c.Key);
  // Asserted, because the loop below indexes c.Texts by the size of got: a longer result would
  // read past its end.
  ASSERT_EQ(got.size(), c.Texts.size()) << c.Key;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Text, c.Texts[i]) << c.Key;
    // The list has to agree with ParseDbServer on each entry, so the expected address is computed
    // from the text and not written into the table.
    EXPECT_EQ(got[i].Address, ParseDbServer(c.Texts[i])) << c.Texts[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerList,
    ::testing::Values(
        ListCase{"single", "127.0.0.1:3307", {"127.0.0.1:3307"}},
        // One value stays exactly as written, blanks and all.
        ListCase{"single_untrimmed", " h ", {" h "}}, ListCase{"single_bare_ipv6", "::1", {"::1"}},
        ListCase{"three_forms",
                 "10.0.0.1:3306,10.0.0.2:3306,/run/mysqld/mysqld.sock",
                 {"10.0.0.1:3306", "10.0.0.2:3306", "/run/mysqld/mysqld.sock"}},
        ListCase{"blanks_around_entries", " a:1 ,\tb , [::1]:3310 ", {"a:1", "b", "[::1]:3310"}}),
    [](const auto& info) { return std::string(info.param.Label); });

class BadServerList : public ::testing::TestWithParam<std::string> {};

TEST_P(BadServerList, Raises) {
  EXPECT_THROW(ParseDbServerList(GetParam()), EDatabaseError) << GetParam();
}

// One bad entry fails the whole list, even after a good one: "a,h:0" raises for its port and
// "a,[::1" for the missing bracket. An entry that is empty or only blanks raises too, wherever it
// stands, and so does an empty key.
INSTANTIATE_TEST_SUITE_P(Forms, BadServerList,
                         ::testing::Values("", "a,,b", "a,", ",a", "a, ,b", "a,h:0", "a,[::1"));

// ---------------------------------------------------------------------------------------------
// Order of trying

using TClock = TDbServerHealth::TClock;

// Expected holds indexes into the list "a:1,b:2,c:3", so {1, 2, 0} means b:2, c:3, then a:1.
struct OrderCase {
  const char* Label;
  std::vector<std::pair<std::string, int>> Refusals;  // server, seconds before now
  std::vector<std::string> Answered;                  // after the refusals
  std::vector<std::size_t> Expected;
};

class ServerOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ServerOrder, RefusedServersGoLastForFiveSeconds) {
  const OrderCase& c = GetParam();
  const auto servers = ParseDbServerList("a:1,b:2,c:3");
  // The clock is read once and given to both Refused and Order, so the ages are exact and the test
  // needs no waiting.
  const TClock::time_point now = TClock::now();
  TDbServerHealth health;
  for (const auto& [server, ago] : c.Refusals)
    health.Refused(server, now - std::chrono::seconds(ago));
  // Must follow the refusals: with a:1 and b:2 refused, the answer from a:1 leaves only b:2 at the
  // back, giving {0, 2, 1}.
  for (const auto& server : c.Answered) health.Answered(server);
  EXPECT_EQ(health.Order(servers, now), c.Expected);
}

// Refused servers keep the written order among themselves, whichever refusal is newer: b:2 one
// second ago and a:1 two seconds ago still give c:3, a:1, b:2. An age of 4 seconds still counts,
// an age of exactly 5 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerOrder,
    ::testing::Values(
        OrderCase{"none_refused_as_written", {}, {}, {0, 1, 2}},
        OrderCase{"first_refused_goes_last", {{"a:1", 0}}, {}, {1, 2, 0}},
        OrderCase{"refused_keep_written_order", {{"b:2", 1}, {"a:1", 2}}, {}, {2, 0, 1}},
        OrderCase{"refusal_just_inside_the_window", {{"a:1", 4}}, {}, {1, 2, 0}},
        OrderCase{"refusal_expires_after_five_seconds", {{"a:1", 5}}, {}, {0, 1, 2}},
        OrderCase{"answer_clears_the_refusal", {{"a:1", 0}, {"b:2", 0}}, {"a:1"}, {0, 2, 1}},
        OrderCase{"all_refused_as_written", {{"c:3", 0}, {"a:1", 0}, {"b:2", 0}}, {}, {0, 1, 2}},
        OrderCase{"unknown_server_changes_nothing", {{"z:9", 0}}, {}, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(ServerOrder, RefusalNamesTheEntryAsWritten) {
  // The same server written another way is another entry: the key is the text.
  TDbServerHealth health;
  const TClock::time_point now = TClock::now();
  health.Refused("127.0.0.1:3306", now);
  EXPECT_EQ(health.Order(ParseDbServerList("127.0.0.1,127.0.0.1:3306"), now),
            (std::vector<std::size_t>{0, 1}));
}

// ---------------------------------------------------------------------------------------------
// Number keys of section Database

class DatabaseNumberKeys : public kwtest::TExeFolderTest {
 protected:
  // The preset values 7, 3 and 9 show which keys were left alone. The stream is a temporary,
  // closed at the end of its statement, so the file is complete before LoadDatabaseSettings reads
  // it.
  TDbConnectionParams Load(const std::string& iniText) {
    std::ofstream(folder / "KestrelwickHost.ini") << iniText;
    TDbConnectionParams uc{"h", "Zolva", "root", "pw", 7, 3, 9};
    LoadDatabaseSettings(uc, "KestrelwickHost.ini");
    return uc;
  }
};

TEST_F(DatabaseNumberKeys, EachKeyAppliesAloneAndANonNumberKeepsTheValue) {
  struct Case {
    const char* Ini;
    int ConnectTimeout, PoolSize, PoolIdleTimeout;
  };
  // Section and key names match in either case, and 0x10 is read as 16. PoolSize=many leaves the 3
  // but does not stop PoolIdleTimeout=30 in the same section, and a PoolSize under [Settings] is
  // ignored.
  const Case cases[] = {
      {"[Database]\n", 7, 3, 9},
      {"[Database]\nConnectTimeout=1\n", 1, 3, 9},
      {"[database]\npoolsize=0x10\n", 7, 16, 9},
      {"[Database]\nPoolIdleTimeout=30\nPoolSize=many\n", 7, 3, 30},
      {"[Settings]\nPoolSize=5\n", 7, 3, 9},
  };
  for (const Case& c : cases) {
    const TDbConnectionParams uc = Load(c.Ini);
    EXPECT_EQ(uc.ConnectTimeout, c.ConnectTimeout) << c.Ini;
    EXPECT_EQ(uc.PoolSize, c.PoolSize) << c.Ini;
    EXPECT_EQ(uc.PoolIdleTimeout, c.PoolIdleTimeout) << c.Ini;
    EXPECT_EQ(uc.Server, "h") << c.Ini;
  }
}

TEST(DatabaseKeyDefaults, TwoSecondsAndNoPool) {
  // No settings are loaded here: the values come from construction alone.
  const TDbConnection uc;
  EXPECT_EQ(uc.ConnectTimeout, 2);
  EXPECT_EQ(uc.PoolSize, 0);
}

}  // namespace
