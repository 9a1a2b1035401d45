// The opt-in pool against the private MariaDB. Each test runs in a process of its own, so the
// process-wide pool starts empty.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "DbTestEnv.h"

namespace {

using kwtest::DbValue;
using kwtest::Env;

#define SKIP_WITHOUT_DB() \
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\""

std::unique_ptr<TDbConnection> Pooled(int size, const std::string& server = kwtest::DbTcpServer()) {
  auto uc = kwtest::MakeDbConnection(server);
  uc->PoolSize = size;
  return uc;
}

// The server's id of the connection a fresh module gets.
std::string IdOfNextCall(int size) {
  auto uc = Pooled(size);
  return DbValue(*uc, "select connection_id()");
}

// Whether the server still has a connection of that id, seen through a connection of its own.
bool ServerHas(const std::string& id) {
  auto probe = kwtest::MakeDbConnection(kwtest::DbTcpServer());
  return DbValue(*probe, "select count(*) from information_schema.PROCESSLIST where ID = " + id) ==
         "1";
}

// The server ends a session a little after the client has closed it, so a closed connection
// may still be listed for a moment: wait for it to go, a few seconds at most.
bool ServerDropped(const std::string& id) {
  for (int i = 0; i < 250; ++i) {
    if (!ServerHas(id)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(DbPool, SizeZeroOpensAndClosesOneConnectionPerCall) {
  SKIP_WITHOUT_DB();
  const std::string first = IdOfNextCall(0);
  EXPECT_NE(IdOfNextCall(0), first);
  EXPECT_TRUE(ServerDropped(first));
  EXPECT_EQ(TDbPool::Process().IdleCount(), 0u);
}

// The reset a connection is given back with is finished by the call that takes it next, often
// on another worker thread.
class DbPoolReset : public ::testing::TestWithParam<bool> {};

TEST_P(DbPoolReset, NextCallGetsTheConnectionResetToANewSession) {
  SKIP_WITHOUT_DB();
  std::string id;
  auto firstCall = [&] {
    auto uc = Pooled(2);
    id = DbValue(*uc, "select connection_id()");
    TDbQuery set(*uc, "set @left_over = 'x', session sql_mode = 'ANSI_QUOTES'");
    set.ExecSQL();
    TDbQuery tmp(*uc, "create temporary table pool_left_over (i int)");
    tmp.ExecSQL();
  };
  if (GetParam())
    std::thread(firstCall).join();
  else
    firstCall();
  auto uc = Pooled(2);
  EXPECT_EQ(DbValue(*uc, "select connection_id()"), id);
  EXPECT_EQ(DbValue(*uc, "select coalesce(@left_over, 'none')"), "none");
  EXPECT_EQ(DbValue(*uc, "select @@session.sql_mode = @@global.sql_mode"), "1");
  EXPECT_EQ(DbValue(*uc, "select @@session.autocommit"), "1");
  EXPECT_EQ(DbValue(*uc, "select @@character_set_connection"), "utf8mb4");
  TDbQuery tmp(*uc, "create temporary table pool_left_over (i int)");
  EXPECT_NO_THROW(tmp.ExecSQL());
}

INSTANTIATE_TEST_SUITE_P(GivenBack, DbPoolReset, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnAnotherThread" : "OnTheSameThread"; });

TEST(DbPool, AnErrorDropsTheConnection) {
  SKIP_WITHOUT_DB();
  std::string id;
  {
    auto uc = Pooled(2);
    id = DbValue(*uc, "select connection_id()");
    TDbQuery bad(*uc, "select no_such_column from dual");
    EXPECT_THROW(bad.Open(), EDatabaseError);
  }
  EXPECT_TRUE(ServerDropped(id));
  EXPECT_NE(IdOfNextCall(2), id);
}

TEST(DbPool, ADeadKeptConnectionMakesTheCallReconnect) {
  SKIP_WITHOUT_DB();
  std::string a, b;
  {
    // Two kept connections, both killed as a server restart would.
    auto first = Pooled(2), second = Pooled(2);
    a = DbValue(*first, "select connection_id()");
    b = DbValue(*second, "select connection_id()");
  }
  ASSERT_EQ(TDbPool::Process().IdleCount(), 2u);
  auto killer = kwtest::MakeDbConnection(kwtest::DbTcpServer());
  for (const auto& id : {a, b}) {
    TDbQuery kill(*killer, "kill connection " + id);
    kill.ExecSQL();
  }
  auto call = Pooled(2);
  const std::string next = DbValue(*call, "select connection_id()");
  EXPECT_NE(next, a);
  EXPECT_NE(next, b);
  // The other dead one went with it, so no later call spends a round trip on it.
  EXPECT_EQ(TDbPool::Process().IdleCount(), 0u);
  call.reset();
  EXPECT_EQ(IdOfNextCall(2), next);
}

TEST(DbPool, AnotherSettingClosesTheIdleConnectionsOfTheOld) {
  SKIP_WITHOUT_DB();
  const std::string tcp = IdOfNextCall(2);
  ASSERT_TRUE(ServerHas(tcp));
  // The settings file now names the socket: a different setting.
  auto bySocket = Pooled(2, Env("KW_DB_SOCKET"));
  const std::string socket = DbValue(*bySocket, "select connection_id()");
  EXPECT_NE(socket, tcp);
  EXPECT_TRUE(ServerDropped(tcp));
  bySocket.reset();
  auto again = Pooled(2, Env("KW_DB_SOCKET"));
  EXPECT_EQ(DbValue(*again, "select connection_id()"), socket);
}

TEST(DbPool, IdleConnectionsPastTheirTimeAreClosed) {
  SKIP_WITHOUT_DB();
  std::string id;
  {
    auto uc = Pooled(2);
    uc->PoolIdleTimeout = 0;  // every pause is too long
    id = DbValue(*uc, "select connection_id()");
  }
  auto uc = Pooled(2);
  uc->PoolIdleTimeout = 0;
  EXPECT_NE(DbValue(*uc, "select connection_id()"), id);
  EXPECT_TRUE(ServerDropped(id));
}

TEST(DbPool, CallsBeyondTheSizeWaitThenGetAConnectionOfTheirOwn) {
  SKIP_WITHOUT_DB();
  auto holder = Pooled(1);
  holder->ConnectTimeout = 1;
  const std::string held = DbValue(*holder, "select connection_id()");

  // Handed over when the holder finishes within the wait.
  std::string handedOver;
  std::thread waiter([&] {
    auto uc = Pooled(1);
    uc->ConnectTimeout = 60;
    handedOver = DbValue(*uc, "select connection_id()");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.reset();
  waiter.join();
  EXPECT_EQ(handedOver, held);

  // Not finished within the wait: an extra connection, closed afterwards.
  holder = Pooled(1);
  holder->ConnectTimeout = 1;
  ASSERT_EQ(DbValue(*holder, "select connection_id()"), held);
  std::string extra;
  {
    auto uc = Pooled(1);
    uc->ConnectTimeout = 1;
    extra = DbValue(*uc, "select connection_id()");
  }
  EXPECT_NE(extra, held);
  EXPECT_TRUE(ServerDropped(extra));
  holder.reset();
  EXPECT_EQ(TDbPool::Process().IdleCount(), 1u);
}

TEST(DbPool, StatementsOfAReturnedConnectionStayWithTheirCall) {
  SKIP_WITHOUT_DB();
  // A module's queries outlive the close of its connection; the connection is another call's
  // by then and must not be touched by them.
  auto first = Pooled(1);
  auto q = std::make_unique<TDbQuery>(*first, "select :V as v");
  q->ParamByName("V").AsInteger(1);
  q->Open();
  first->Close();
  auto second = Pooled(1);
  TDbQuery mine(*second, "select :V as v");
  mine.ParamByName("V").AsInteger(2);
  mine.Open();
  q.reset();
  first.reset();
  mine.Open();
  EXPECT_EQ(mine.FieldByName("v").AsInteger(), 2);
  EXPECT_EQ(
      DbValue(*second,
              "select count(*) from information_schema.PROCESSLIST where ID = connection_id()"),
      "1");
}

}  // namespace
