// The settings file is read anew by every call and the configuration file only at the start:
// editing, breaking or removing either while the binary runs changes what the reading says and
// nothing else.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <filesystem>

#include "HostCalls.h"
#include "http/Http.Jws.h"

namespace {

using namespace kwtest;

// Gives back the whole body in angle brackets when it is not a JSON object or has no string under
// that name, so a failed comparison prints the answer. A string that is present but empty comes
// back as "", which the empty-version cases rely on.
std::string Field(const THttpTestResponse& r, const char* name) {
  boost::system::error_code ec;
  const json::value v = json::parse(r.Body, ec);
  if (ec || !v.is_object() || !v.as_object().contains(name) || !v.at(name).is_string()) return "<" + r.Body + ">";
  return std::string(v.at(name).as_string());
}

}  // namespace

// One host runs through the whole table without a restart, so the cases build on one another. The
// last one restores the first text and shows that no earlier fault left a lasting mark.
TEST(FaultSettings, SettingsEditedBrokenOrRemovedWhileRunning) {
  TDbConnection db;
  if (!ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  const TLoadRows rows;
  rows.Insert(db);
  const std::string good = TestIniText(db, "webClientVersion=3.1");
  THostProcess host;
  const auto port = StartHostAt(host, good, "/s");
  ASSERT_NE(port, 0) << host.Stdout() << host.Stderr();
  const TCalls calls(port, "/s");
  const std::string iniPath = (host.Folder() / "KestrelwickHost.ini").string();

  struct TCase {
    const char* name;
    std::optional<std::string> ini;  // nullopt: the file is removed
    std::string version;             // what VerifyVersion answers
    bool loginWorks;
  };
  // The cut text keeps what stands before "Password=", so the version is still read while the
  // login fails. The garbage needs its explicit length because it begins with a zero byte, where a
  // plain C string would end.
  const std::vector<TCase> cases = {
      {"another version", TestIniText(db, "webClientVersion=3.2"), "3.2", true},
      {"empty file", "", "", false},
      {"not an ini file", std::string("\x00\xff[[[=\n\x01garbage", 16), "", false},
      {"cut off in the middle", good.substr(0, good.find("Password=")), "3.1", false},
      {"another database address", TestIniText(db, "webClientVersion=3.1", "127.0.0.1:" + std::to_string(FreeTcpPort())),
       "3.1", false},
      {"removed", std::nullopt, "", false},
      {"back as it was", good, "3.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ini)
      host.WriteIni(*c.ini);
    else
      std::filesystem::remove(iniPath);
    // The client version sent stays 3.1, so a changed answer can come only from the file: with 3.2
    // in it, 3.2 comes back. A missing or unreadable file still gives status 200, with an empty
    // version.
    const auto v = calls.Post("AuthService", "VerifyVersion", {{"ClientVersion", "3.1"}});
    EXPECT_EQ(v.Status, 200) << v.Body;
    EXPECT_EQ(Field(v, "webClientVersion"), c.version);
    const auto login = calls.Login(rows);
    if (c.loginWorks) {
      EXPECT_EQ(login.Status, 200) << login.Body;
    } else {
      // Broken settings and an unreachable database look the same to the caller: one status and
      // one text for both.
      EXPECT_EQ(login.Status, 500) << login.Body;
      EXPECT_EQ(ErrorOf(login), "Exception: Login failed: Unable to connect to the database.");
    }
  }
  rows.Delete(db);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
}

TEST(FaultSettings, ConfigurationFileCountsOnlyAtTheStart) {
  TDbConnection db;
  if (!ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  const TLoadRows rows;
  rows.Insert(db);
  THostProcess host;
  const auto port = StartHostAt(host, TestIniText(db), "/j");
  ASSERT_NE(port, 0) << host.Stdout() << host.Stderr();
  const TCalls calls(port, "/j");
  const std::string otherSecret = "changed_secret_0123456789_abcdefghij";
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Both tokens carry the same user and time and differ only in the secret, so differing answers
  // to them can come only from the signature.
  const std::string startToken = Jws::BuildLoginToken({{"user_id", rows.user}}, now, kFaultSecret);
  const std::string otherToken = Jws::BuildLoginToken({{"user_id", rows.user}}, now, otherSecret);

  // The first case also moves the url to another port and path. The calls below keep using the old
  // ones, so they would fail if the host followed the edit.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"another secret and url", "{\"url\": \"http://127.0.0.1:1/x\", \"jwtTokenSecret\": \"" + otherSecret + "\"}"},
      {"not JSON", std::string("{\"url\": ")},
      {"removed", std::nullopt},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    if (text)
      host.WriteJson(*text);
    else
      std::filesystem::remove(host.Folder() / "KestrelwickHost.json");
    const auto login = calls.Login(rows);
    ASSERT_EQ(login.Status, 200) << login.Body;
    // The token of this Login is signed with the secret the server started with.
    const auto verified = Jws::JwsVerify(Token(login), kFaultSecret, now);
    EXPECT_TRUE(verified.IsValid()) << verified.Failure;
    // The pair is checked after each change: the old secret must still be accepted, and the new
    // one must not have been added beside it.
    EXPECT_EQ(calls.Post("ApiService", "TestApi", {{"messageText", "x"}}, startToken).Status, 200);
    EXPECT_EQ(calls.Post("ApiService", "TestApi", {{"messageText", "x"}}, otherToken).Status, 401);
  }
  rows.Delete(db);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
}
