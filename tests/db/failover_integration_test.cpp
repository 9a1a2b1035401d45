// A Server list against the private MariaDB: servers that do not answer in front of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DbTestEnv.h"
#include "HostProcess.h"
#include "HttpClient.h"

namespace {

using kwtest::DbValue;
using kwtest::Env;
using kwtest::MakeDbConnection;

#define SKIP_WITHOUT_DB() \
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\""

std::string ClosedServer() { return "127.0.0.1:" + std::to_string(kwtest::FreeTcpPort()); }

std::vector<std::string> FailoverLines(kwtest::TLogRecorder& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Take()) {
    if (line.Text.find("--TDbConnection.Connect -") != 0) continue;
    EXPECT_EQ(line.Level, 2) << line.Text;
    out.push_back(line.Text);
  }
  return out;
}

struct DeadFirst {
  const char* Label;
  bool Silent;  // a hung server (connect timeout) instead of a closed port (refused at once)
};

class DbFailover : public ::testing::TestWithParam<DeadFirst> {};

TEST_P(DbFailover, DeadFirstServerIsLoggedThenTriedLast) {
  SKIP_WITHOUT_DB();
  auto log = kwtest::TLogRecorder::Install();
  kwtest::TSilentServer silent;
  const std::string dead = GetParam().Silent ? silent.Server() : ClosedServer();
  const std::string key = dead + ", " + kwtest::DbTcpServer();

  const auto host = std::make_shared<TDbShared>();
  auto uc = MakeDbConnection(key, host);
  uc->ConnectTimeout = 1;
  uc->Connect();
  EXPECT_EQ(DbValue(*uc, "select 'up'"), "up");
  const auto lines = FailoverLines(*log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("--TDbConnection.Connect -Database server " + dead + " failed, trying " +
                               kwtest::DbTcpServer() + ": ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[0].find(Env("KW_DB_PASSWORD")), std::string::npos);

  // Within five seconds the same host tries the dead server after the live one: no failover
  // at all. Another host has not met the dead server yet and fails over itself.
  auto next = MakeDbConnection(key, host);
  next->ConnectTimeout = 1;
  next->Connect();
  EXPECT_TRUE(FailoverLines(*log).empty());
  auto otherHost = MakeDbConnection(key, std::make_shared<TDbShared>());
  otherHost->ConnectTimeout = 1;
  otherHost->Connect();
  EXPECT_EQ(FailoverLines(*log).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DbFailover,
                         ::testing::Values(DeadFirst{"Refused", false}, DeadFirst{"Silent", true}),
                         [](const auto& info) { return std::string(info.param.Label); });

TEST(DbFailoverList, AllDeadRaisesTheLastErrorAfterOneLinePerFailover) {
  SKIP_WITHOUT_DB();
  auto log = kwtest::TLogRecorder::Install();
  const std::string a = ClosedServer(), b = ClosedServer();
  auto uc = MakeDbConnection(a + "," + b);
  try {
    uc->Connect();
    FAIL() << "connected to nothing";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Can't connect"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(uc->Connected());
  const auto lines = FailoverLines(*log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(a + " failed, trying " + b), std::string::npos) << lines[0];
}

TEST(DbFailoverList, WrongPasswordIsNotAFailover) {
  SKIP_WITHOUT_DB();
  auto log = kwtest::TLogRecorder::Install();
  // Every node of a cluster shares the login: the next server would refuse alike.
  auto uc = MakeDbConnection(kwtest::DbTcpServer() + "," + ClosedServer());
  uc->Password += "x";
  try {
    uc->Connect();
    FAIL() << "connected with a wrong password";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(FailoverLines(*log).empty());
  // Nor does it send the server to the back of the line.
  uc->Password = Env("KW_DB_PASSWORD");
  uc->Connect();
  EXPECT_TRUE(FailoverLines(*log).empty());
}

TEST(DbFailoverList, ReadsWaitForTheClusterOnlyWithAList) {
  SKIP_WITHOUT_DB();
  struct Case {
    std::string Key;
    const char* SyncWait;
  };
  const Case cases[] = {{kwtest::DbTcpServer(), "0"},
                        {Env("KW_DB_SOCKET") + "," + kwtest::DbTcpServer(), "1"}};
  for (const Case& c : cases) {
    auto uc = MakeDbConnection(c.Key);
    EXPECT_EQ(DbValue(*uc, "select @@session.wsrep_sync_wait"), c.SyncWait) << c.Key;
  }
}

// The real binary: a login through a list whose first server is down still reaches the
// database (its answer is the refusal of an unknown link, not a database error).
TEST(DbFailoverHost, LoginFailsOverAndLogsTheServer) {
  SKIP_WITHOUT_DB();
  kwtest::THostProcess host;
  const std::string dead = ClosedServer();
  host.WriteIni("[Settings]\nmemoLogLevel=5\n[Database]\nServer=" + dead + "," +
                kwtest::DbTcpServer() + "\nDatabase=" + Env("KW_DB_NAME") +
                "\nUsername=" + Env("KW_DB_USER") + "\nPassword=" + Env("KW_DB_PASSWORD") + "\n");
  const int port = kwtest::FreeTcpPort();
  host.WriteJson(R"({"url":"http://localhost:)" + std::to_string(port) + R"(/t"})");
  host.Start();
  ASSERT_TRUE(host.WaitForLine(kwtest::Contains("AuthServer started")));

  THttpTestClient client(static_cast<std::uint16_t>(port));
  const auto answer =
      client.Request("POST", "/t/auth/AuthService/Login", {{"Content-Type", "application/json"}},
                     R"({"userId":"NOBODY","taskId":"T1","urlCode":"x"})");
  EXPECT_EQ(answer.Status, 401) << answer.Body;
  const auto line = host.WaitForLineIndex(
      kwtest::StartsWith("--TDbConnection.Connect -Database server " + dead + " failed, trying "));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(kwtest::LogLevelOf(host.RawLines()[*line]), 2);
  for (const auto& l : host.Lines())
    EXPECT_EQ(l.find(Env("KW_DB_PASSWORD")), std::string::npos) << l;
}

}  // namespace
