// The opt-in pool against the private MariaDB. Each test runs in a process of its own, so the
// pool its calls share starts empty.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "DbTestEnv.h"

namespace {

using kwtest::DbValue;
using kwtest::Env;

#define SKIP_WITHOUT_DB() \
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\""

// The pool these tests' calls share, as one host's calls do.
const std::shared_ptr<TDbShared>& SharedHost() {
  static const auto host = std::make_shared<TDbShared>();
  return host;
}
TDbShared& Host() { return *SharedHost(); }

std::unique_ptr<TDbConnection> Pooled(int size, const std::string& server = kwtest::DbTcpServer(),
                                      std::shared_ptr<TDbShared> host = SharedHost()) {
  auto uc = kwtest::MakeDbConnection(server, std::move(host));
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
  EXPECT_EQ(Host().Pool.IdleCount(), 0u);
}

// Statements this connection has prepared so far, counted by the server.
std::string PreparedOn(TDbConnection& uc) {
  return DbValue(uc,
                 "select variable_value from information_schema.session_status"
                 " where variable_name = 'COM_STMT_PREPARE'");
}

// A call that ended cleanly leaves the next one its connection as it is, statements and all:
// they run again with the new call's values, prepared only once.
TEST(DbPool, ACleanCallLeavesItsConnectionAndStatementsToTheNext) {
  SKIP_WITHOUT_DB();
  struct TSeen {
    std::string Id, Value, PreparedBefore, PreparedAfter;
  };
  auto call = [](int value) {
    auto uc = Pooled(2);
    TSeen seen;
    seen.PreparedBefore = PreparedOn(*uc);
    TDbQuery q(*uc, "select connection_id() as id, :V as v");
    q.ParamByName("V").AsInteger(value);
    q.Open();
    seen.Id = q.FieldByName("id").AsString();
    seen.Value = q.FieldByName("v").AsString();
    seen.PreparedAfter = PreparedOn(*uc);
    return seen;
  };
  const TSeen first = call(1);
  TSeen second;
  std::thread([&] { second = call(2); }).join();  // a worker thread of its own
  EXPECT_EQ(second.Id, first.Id);
  EXPECT_EQ(second.Value, "2");
  EXPECT_EQ(second.PreparedBefore, first.PreparedAfter) << "the connection was reset";
  EXPECT_EQ(second.PreparedAfter, first.PreparedAfter) << "the kept statement was prepared again";
}

// Whatever went wrong in a call, its connection is closed at its end, even when the call went
// on with it afterwards: nothing of a half-done statement meets the next call.
TEST(DbPool, ACallWithAnErrorNeverHandsItsConnectionOn) {
  SKIP_WITHOUT_DB();
  struct TCase {
    const char* Name;
    std::function<void(TDbConnection&, const std::string& id)> Fail;
    bool UsableAfter;  // the call can go on with its connection
  };
  const TCase cases[] = {
      {"a statement the server refuses",
       [](TDbConnection& uc, const std::string&) {
         TDbQuery bad(uc, "select no_such_column from dual");
         bad.Open();
       },
       true},
      {"an error while the statement runs",
       [](TDbConnection& uc, const std::string&) {
         TDbQuery bad(uc, "select (select 1 union select 2) as v");
         bad.Open();
       },
       true},
      {"the connection killed by the server",
       [](TDbConnection& uc, const std::string& id) {
         auto admin = kwtest::MakeDbConnection(kwtest::DbTcpServer());
         TDbQuery(*admin, "kill connection " + id).ExecSQL();
         DbValue(uc, "select connection_id()");
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string id;
    {
      auto uc = Pooled(2);
      id = DbValue(*uc, "select connection_id()");
      EXPECT_THROW(c.Fail(*uc, id), EDatabaseError);
      if (c.UsableAfter) {
        EXPECT_EQ(DbValue(*uc, "select connection_id()"), id);
      }
    }
    EXPECT_EQ(Host().Pool.IdleCount(), 0u);
    EXPECT_TRUE(ServerDropped(id));
    EXPECT_NE(IdOfNextCall(2), id);
  }
}

// A procedure's call answers more than the rows read: what is left would meet the next call's
// statement ("Commands out of sync"), so the connection is not handed on.
TEST(DbPool, ACallLeavingResultsUnreadDoesNotHandItsConnectionOn) {
  SKIP_WITHOUT_DB();
  const std::string procedure = kwtest::UniqueId('p');
  auto admin = kwtest::MakeDbConnection(kwtest::DbTcpServer());
  TDbQuery(*admin, "create procedure " + procedure + "() begin select 1 as v; select 2 as v; end")
      .ExecSQL();
  std::string id;
  {
    auto uc = Pooled(2);
    id = DbValue(*uc, "select connection_id()");
    EXPECT_EQ(DbValue(*uc, "call " + procedure + "()"), "1");
  }
  TDbQuery(*admin, "drop procedure " + procedure).ExecSQL();
  EXPECT_EQ(Host().Pool.IdleCount(), 0u);
  auto next = Pooled(2);
  EXPECT_NE(DbValue(*next, "select connection_id()"), id);
}

// A statement goes with the connection it was prepared on: after a lost connection the same
// query runs on the new one, prepared there.
TEST(DbPool, AQueryOutlivingItsConnectionPreparesOnTheNext) {
  SKIP_WITHOUT_DB();
  for (const int size : {0, 2}) {
    SCOPED_TRACE("PoolSize=" + std::to_string(size));
    auto uc = Pooled(size);
    TDbQuery q(*uc, "select connection_id() as id, :V as v");
    q.ParamByName("V").AsInteger(1);
    q.Open();
    const std::string old = q.FieldByName("id").AsString();
    auto admin = kwtest::MakeDbConnection(kwtest::DbTcpServer());
    TDbQuery(*admin, "kill connection " + old).ExecSQL();
    EXPECT_THROW(q.Open(), EDatabaseError);
    q.ParamByName("V").AsInteger(2);
    q.Open();
    EXPECT_NE(q.FieldByName("id").AsString(), old);
    EXPECT_EQ(q.FieldByName("v").AsString(), "2");
  }
}

// A connection keeps a bounded number of statements; one pushed out is prepared again when
// it comes back.
TEST(DbPool, AConnectionKeepsABoundedNumberOfStatements) {
  SKIP_WITHOUT_DB();
  auto uc = Pooled(2);
  const std::size_t texts = TDbSession::kMaxStatements + 8;
  for (std::size_t i = 0; i < texts; ++i)
    EXPECT_EQ(DbValue(*uc, "select " + std::to_string(i)), std::to_string(i));
  const std::string closed = DbValue(
      *uc, "select variable_value from information_schema.session_status where variable_name = 'COM_STMT_CLOSE'");
  // The status query itself is one more.
  EXPECT_EQ(closed, std::to_string(texts + 1 - TDbSession::kMaxStatements));
  EXPECT_EQ(DbValue(*uc, "select 0"), "0");
}

// A settings edit reaches the next call, though connections of the old settings are kept.
TEST(DbPool, AnEditedSettingTakesEffectAtTheNextCall) {
  SKIP_WITHOUT_DB();
  IdOfNextCall(2);
  ASSERT_EQ(Host().Pool.IdleCount(), 1u);
  {
    auto uc = Pooled(2);
    uc->Database = "information_schema";
    EXPECT_EQ(DbValue(*uc, "select database()"), "information_schema");
  }
  auto uc = Pooled(2);
  uc->Password += "-edited";
  EXPECT_THROW(uc->Connect(), EDatabaseError);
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
  ASSERT_EQ(Host().Pool.IdleCount(), 2u);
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
  EXPECT_EQ(Host().Pool.IdleCount(), 0u);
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
  EXPECT_EQ(Host().Pool.IdleCount(), 1u);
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

// Two hosts in one process, one whose settings name the server by TCP and one by its socket:
// each keeps its own idle connection, where one pool for both would close the first host's
// at the second's call.
TEST(DbPool, HostsWithOtherSettingsKeepTheirIdleConnectionsApart) {
  SKIP_WITHOUT_DB();
  const auto a = std::make_shared<TDbShared>(), b = std::make_shared<TDbShared>();
  const auto idOfCall = [](const std::string& server, const std::shared_ptr<TDbShared>& host) {
    auto uc = Pooled(2, server, host);
    return DbValue(*uc, "select connection_id()");
  };
  const std::string tcp = idOfCall(kwtest::DbTcpServer(), a);
  const std::string socket = idOfCall(Env("KW_DB_SOCKET"), b);
  EXPECT_EQ(a->Pool.IdleCount(), 1u);
  EXPECT_EQ(b->Pool.IdleCount(), 1u);
  EXPECT_EQ(idOfCall(kwtest::DbTcpServer(), a), tcp);
  EXPECT_EQ(idOfCall(Env("KW_DB_SOCKET"), b), socket);

  // A host's stop closes its own kept connections only.
  a->Pool.CloseIdle();
  EXPECT_EQ(a->Pool.IdleCount(), 0u);
  EXPECT_TRUE(ServerDropped(tcp));
  EXPECT_EQ(idOfCall(Env("KW_DB_SOCKET"), b), socket);
}

// A query keeps the rows it read when its connection closes or goes, and runs again on a
// connection closed under it; on one that is gone it raises instead of reaching freed memory.
TEST(DbPool, AQueryOutlivesTheCloseAndTheEndOfItsConnection) {
  SKIP_WITHOUT_DB();
  for (const int size : {0, 2}) {
    SCOPED_TRACE("PoolSize=" + std::to_string(size));
    auto uc = Pooled(size);
    auto q = std::make_unique<TDbQuery>(*uc, "select :V as v");
    q->ParamByName("V").AsInteger(1);
    q->Open();

    uc->Close();
    EXPECT_EQ(q->FieldByName("v").AsInteger(), 1);
    q->ParamByName("V").AsInteger(2);
    q->Open();
    EXPECT_EQ(q->FieldByName("v").AsInteger(), 2);

    uc.reset();
    EXPECT_TRUE(q->Active());
    EXPECT_EQ(q->FieldByName("v").AsInteger(), 2);
    for (const auto& run : {+[](TDbQuery& query) { query.Open(); }, +[](TDbQuery& query) { query.ExecSQL(); }}) {
      try {
        run(*q);
        ADD_FAILURE() << "ran without its connection";
      } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "The query's connection no longer exists");
      }
    }
    q.reset();
  }
}

}  // namespace
