// A statement marked safe to repeat runs once more after a write conflict (error 1213). A
// trigger stands in for the cluster: it refuses as many runs as the session asks for.
#include <gtest/gtest.h>

#include <string>

#include "DbTestEnv.h"

namespace {

using kwtest::DbValue;
using kwtest::Env;

class DbConflictRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
    table = kwtest::UniqueId('c');
    uc = kwtest::MakeDbConnection(kwtest::DbTcpServer());
    Exec("create table " + table + " (id int primary key, v int not null)");
    Exec("insert into " + table + " values (1, 0)");
    Exec("create trigger " + table + "_conflict before update on " + table +
         " for each row begin"
         "  if @conflicts > 0 then"
         "    set @conflicts = @conflicts - 1;"
         "    signal sqlstate '40001' set mysql_errno = 1213, message_text = 'Deadlock found';"
         "  end if;"
         " end");
  }
  void TearDown() override {
    if (uc) {
      uc->Close();
      Exec("drop table if exists " + table);
    }
  }
  void Exec(const std::string& sql) {
    TDbQuery q(*uc, sql);
    q.ExecSQL();
  }

  std::string table;
  std::unique_ptr<TDbConnection> uc;
};

TEST_F(DbConflictRetry, OnlyAMarkedStatementRunsOnceMore) {
  struct Case {
    bool Retry;
    int Conflicts;
    bool Saved;
  };
  const Case cases[] = {{false, 1, false}, {true, 1, true}, {true, 2, false}, {true, 0, true}};
  int value = 0;
  // A statement new on the connection is prepared with its first run, so its retry prepares
  // again; one that ran before only runs again.
  for (const bool ranBefore : {false, true}) {
    for (const Case& c : cases) {
      TDbQuery update(*uc, "update " + table + " set v = :V where id = 1");
      update.RetryOnConflict = c.Retry;
      if (ranBefore) {
        Exec("set @conflicts = 0");
        update.ParamByName("V").AsInteger(++value);
        update.ExecSQL();
      }
      Exec("set @conflicts = " + std::to_string(c.Conflicts));
      update.ParamByName("V").AsInteger(++value);
      if (c.Saved) {
        EXPECT_EQ(update.ExecSQL(), 1u) << ranBefore << c.Retry << c.Conflicts;
      } else {
        try {
          update.ExecSQL();
          ADD_FAILURE() << "no conflict raised: " << ranBefore << c.Retry << c.Conflicts;
        } catch (const EDatabaseError& e) {
          EXPECT_NE(std::string(e.what()).find("Deadlock"), std::string::npos) << e.what();
        }
      }
      EXPECT_EQ(DbValue(*uc, "select v = " + std::to_string(value) + " from " + table),
                c.Saved ? "1" : "0")
          << ranBefore << c.Retry << c.Conflicts;
    }
  }
}

}  // namespace
