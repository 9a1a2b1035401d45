// A statement whose prepare failed, against the private MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/Common.Database.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TEST(DbPrepare, FailedPrepareLeavesNothingTheNextCallTrusts) {
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  TDbConnection db;
  db.Server = Env("KW_DB_HOST") + ":" + Env("KW_DB_PORT");
  db.Database = Env("KW_DB_NAME");
  db.Username = Env("KW_DB_USER");
  db.Password = Env("KW_DB_PASSWORD");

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
