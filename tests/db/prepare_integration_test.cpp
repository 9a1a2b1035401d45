// A statement whose prepare failed, against the private MariaDB.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DbTestEnv.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

using kwtest::Env;

TEST(DbPrepare, FailedPrepareLeavesNothingTheNextCallTrusts) {
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  TDbConnection db;
  kwtest::UseTestDatabase(db);

  // The table appears only after the first attempt, on the same connection.
  TDbQuery read(db, "select N from prepare_probe where N = :N");
  TDbQuery write(db, "insert into prepare_probe (N) values (:N)");
  read.ParamByName("N").AsInteger(7);
  write.ParamByName("N").AsInteger(7);
  EXPECT_THROW(read.Open(), EDatabaseError);
  EXPECT_THROW(write.ExecSQL(), EDatabaseError);
  TDbQuery(db, "create temporary table prepare_probe (N int)").ExecSQL();

  EXPECT_EQ(write.ExecSQL(), 1u);
  read.Open();
  EXPECT_EQ(read.FieldByName("N").AsLargeInt(), 7);
  EXPECT_TRUE(db.Connected()) << "a plain error is no reason to reconnect";
}

namespace {

std::string CountOf(TDbConnection& db, const std::string& table) {
  TDbQuery q(db, "select count(*) from " + table);
  q.Open();
  return q.Fields(0).AsString();
}

}  // namespace

// A new statement is prepared and run in one go; the server runs the execution against the
// statement it prepared last, so a failed prepare must not run the one before it again.
TEST(DbPrepare, AFailedPrepareDoesNotRunTheStatementBeforeIt) {
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  auto db = kwtest::MakeDbConnection(kwtest::DbTcpServer());
  TDbQuery(*db, "create temporary table prepare_last (N int)").ExecSQL();
  TDbQuery good(*db, "insert into prepare_last (N) values (:N)");
  good.ParamByName("N").AsInteger(1);
  EXPECT_EQ(good.ExecSQL(), 1u);

  struct Case {
    const char* Sql;
    const char* Message;  // part of the error raised
  };
  const Case cases[] = {
      {"insert into prepare_nowhere (N) values (:N)", "prepare_nowhere"},
      {"insert into prepare_last (N) values (:N) oops", "syntax"},
  };
  for (const Case& c : cases) {
    TDbQuery bad(*db, c.Sql);
    bad.ParamByName("N").AsInteger(2);
    try {
      bad.ExecSQL();
      ADD_FAILURE() << "no error from " << c.Sql;
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
    EXPECT_EQ(CountOf(*db, "prepare_last"), "1") << c.Sql;
  }
  // The statement prepared before still runs, with its own values.
  good.ParamByName("N").AsInteger(3);
  EXPECT_EQ(good.ExecSQL(), 1u);
  EXPECT_EQ(CountOf(*db, "prepare_last"), "2");
  EXPECT_TRUE(db->Connected());
}

TEST(DbPrepare, QuestionMarksOfTheTextItself) {
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  auto db = kwtest::MakeDbConnection(kwtest::DbTcpServer());
  // Quoted, it is only a character, and the named parameter still binds.
  TDbQuery quoted(*db, "select '?' as q, :N as n /* why? */");
  quoted.ParamByName("N").AsInteger(5);
  for (int run = 0; run < 2; ++run) {
    quoted.Open();
    EXPECT_EQ(quoted.FieldByName("q").AsString(), "?");
    EXPECT_EQ(quoted.FieldByName("n").AsInteger(), 5);
  }
  // Bare, it is a parameter without a name, which nothing could bind.
  TDbQuery bare(*db, "select ? as q, :N as n");
  bare.ParamByName("N").AsInteger(5);
  try {
    bare.Open();
    ADD_FAILURE() << "an unnamed parameter was accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "The statement has parameters that are not named");
  }
  quoted.Open();
  EXPECT_EQ(quoted.FieldByName("n").AsInteger(), 5);
}
