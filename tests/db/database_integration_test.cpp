// The database layer against the private MariaDB of scripts/db (eval "$(scripts/db env)").
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DbTestEnv.h"
#include "auth/Auth.Sql.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

namespace {

using kwtest::DbTcpServer;
using kwtest::Env;
using kwtest::MakeDbConnection;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body or in
// SetUp, not in a helper, where only the helper would end.
#define SKIP_WITHOUT_DB() \
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\""

// Each test gets a scratch table of its own: ctest runs tests in parallel processes.
class DbTest : public ::testing::Test {
protected:
  // Skipping here keeps the test body from running, so the tests of this fixture need no check of
  // their own.
  void SetUp() override {
    SKIP_WITHOUT_DB();
    static std::atomic<int> counter{0};
    // The process id separates parallel processes and the counter separates tests within one
    // process: scratch_4242_0, then scratch_4242_1.
    table = "scratch_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    uc = MakeDbConnection(DbTcpServer());
    Exec("create table " + table +
         " (id int primary key, s varchar(1000) null, t text null, i int null, ti tinyint null,"
         "  u bigint unsigned null, d date null, dt datetime null, dt3 datetime(3) null)"
         " default charset=utf8mb4");
  }
  void TearDown() override {
    // TearDown runs even after SetUp has skipped, and uc is then still null. After the Close, the
    // drop statement opens a new connection by itself.
    if (uc) {
      uc->Close();  // a test may have left it broken
      Exec("drop table if exists " + table);
    }
  }
  std::uint64_t Exec(const std::string& sql) {
    TDbQuery q(*uc, sql);
    return q.ExecSQL();
  }
  // The text of one value selected from the scratch table's row id.
  std::string Column(const std::string& column, int id) {
    // The column goes into the text as it is, so callers can pass an expression such as hex(s).
    // The alias v gives the result a fixed name whatever was passed.
    TDbQuery q(*uc, "select " + column + " as v from " + table + " where id = :ID");
    q.ParamByName("ID").AsInteger(id);
    q.Open();
    EXPECT_EQ(q.RecordCount(), 1u);
    return q.FieldByName("v").AsString();
  }

  std::string table;
  std::unique_ptr<TDbConnection> uc;
};

// ---------------------------------------------------------------------------------------------
// Connecting

struct ServerForm {
  const char* Label;
  // A function instead of a string, so that the environment is read when the test runs, after the
  // check for a database.
  std::string (*Key)();
  const char* ExpectedHostPrefix;  // as the server sees the client
};

class ConnectForms : public ::testing::TestWithParam<ServerForm> {};

TEST_P(ConnectForms, ReachesTheServerTheWayTheKeySays) {
  SKIP_WITHOUT_DB();
  auto uc = MakeDbConnection(GetParam().Key());
  uc->Connect();
  ASSERT_TRUE(uc->Connected());
  TDbQuery q(*uc,
             "select HOST, @@character_set_connection as cs from information_schema.PROCESSLIST "
             "where ID = connection_id()");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(q.FieldByName("HOST").AsString().rfind(GetParam().ExpectedHostPrefix, 0), 0u)
      << q.FieldByName("HOST").AsString();
  EXPECT_EQ(q.FieldByName("cs").AsString(), "utf8mb4");
  uc->Close();
  EXPECT_FALSE(uc->Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectForms,
    ::testing::Values(ServerForm{"HostPort", [] { return DbTcpServer(); }, "127.0.0.1:"},
                      ServerForm{"SocketPath", [] { return Env("KW_DB_SOCKET"); }, "localhost"},
                      // A port given with localhost must not fall back to the default socket.
                      ServerForm{"LocalhostPort", [] { return "localhost:" + Env("KW_DB_PORT"); },
                                 "127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(DbConnect, WrongPasswordRaisesTheServersMessage) {
  SKIP_WITHOUT_DB();
  auto uc = MakeDbConnection(DbTcpServer());
  uc->Password += "x";
  try {
    uc->Connect();
    // FAIL returns from the test and throws nothing, so the handler below does not swallow it.
    FAIL() << "connected with a wrong password";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(uc->Connected());
}

TEST(DbConnect, OpenConnectsByItselfAfterAFailedConnect) {
  SKIP_WITHOUT_DB();
  auto uc = MakeDbConnection(Env("KW_DB_SOCKET") + ".missing");
  EXPECT_THROW(uc->Connect(), EDatabaseError);
  EXPECT_FALSE(uc->Connected());
  // Creating the query on an unconnected connection raises nothing; the error comes with Open.
  TDbQuery q(*uc, "select 41 + 1 as answer");
  EXPECT_THROW(q.Open(), EDatabaseError);  // still unreachable: the statement raises

  // The same query object is opened again after this change, so the server must be looked up when
  // connecting and not be fixed when the query is created.
  uc->Server = DbTcpServer();  // the database is back
  q.Open();
  EXPECT_TRUE(uc->Connected());
  EXPECT_EQ(q.FieldByName("answer").AsInteger(), 42);
}

TEST(DbConnect, ALostConnectionIsReopenedByTheNextStatement) {
  SKIP_WITHOUT_DB();
  auto victim = MakeDbConnection(DbTcpServer());
  auto killer = MakeDbConnection(DbTcpServer());
  TDbQuery id(*victim, "select connection_id() as id");
  id.Open();
  // The server's own number for the connection is kept to tell later whether the statement runs on
  // a new one.
  const std::int64_t first = id.FieldByName("id").AsLargeInt();

  TDbQuery kill(*killer, "kill :ID");
  kill.ParamByName("ID").AsInteger(first);
  kill.ExecSQL();

  // The statement that meets the dead connection raises and is not quietly repeated. It also marks
  // the connection as closed, which lets the next Open connect again.
  EXPECT_THROW(id.Open(), EDatabaseError);
  EXPECT_FALSE(victim->Connected());
  id.Open();  // prepared again on the new connection
  EXPECT_NE(id.FieldByName("id").AsLargeInt(), first);
}

TEST(DbConnect, StatementsSurviveAClosedConnection) {
  SKIP_WITHOUT_DB();
  auto uc = MakeDbConnection(Env("KW_DB_SOCKET"));
  TDbQuery a(*uc, "select 1 as v");
  TDbQuery b(*uc, "select 2 as v");
  a.Open();
  b.Open();
  // Both queries have been opened on this connection. Only a is opened again below, so b is left
  // with what it held from before the Close.
  uc->Close();
  a.Open();
  EXPECT_EQ(a.FieldByName("v").AsInteger(), 1);
  uc.reset();  // b's statement outlives its connection; freeing b must still be clean
}

TEST(DbConnect, ConnectionsOfManyThreadsAtOnce) {
  SKIP_WITHOUT_DB();
  // Request workers connect concurrently, each with a connection of its own.
  constexpr int kThreads = 8;
  // Sized before the threads start and not resized afterwards: each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &answers] {
      // An exception leaving a thread function would end the whole process. Stored as the answer,
      // its text shows up in the comparison below instead.
      try {
        // Odd threads connect over TCP and even ones through the socket, so both ways are in use
        // at the same time.
        auto uc = MakeDbConnection(t % 2 ? DbTcpServer() : Env("KW_DB_SOCKET"));
        TDbQuery q(*uc, "select concat('thread ', :T) as v");
        q.ParamByName("T").AsInteger(t);
        q.Open();
        answers[t] = q.FieldByName("v").AsString();
      } catch (const std::exception& e) {
        answers[t] = e.what();
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], "thread " + std::to_string(t));
}

// ---------------------------------------------------------------------------------------------
// Values

class LiteralStrings : public DbTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LiteralStrings, TravelUnchangedAndMatchOnlyThemselves) {
  const std::string& value = GetParam();
  // One bound value fills both the varchar and the text column. Values such as ":S" and "?" look
  // like placeholders themselves and must not be taken for such once bound.
  TDbQuery ins(*uc, "insert into " + table + " (id, s, t) values (1, :S, :S)");
  ins.ParamByName("S").AsString(value);
  EXPECT_EQ(ins.ExecSQL(), 1u);
  // The second row gives a wrong match something to find: x' or '1'='1 pasted into the query text
  // would select both rows instead of one.
  Exec("insert into " + table + " (id, s) values (2, 'other')");

  TDbQuery q(*uc, "select id, s, t from " + table + " where s = :S");
  q.ParamByName("S").AsString(value);
  q.Open();
  ASSERT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 1);
  EXPECT_EQ(q.FieldByName("s").AsString(), value);
  EXPECT_EQ(q.FieldByName("t").AsString(), value);
  TDbQuery count(*uc, "select count(*) as n from " + table);
  count.Open();
  EXPECT_EQ(count.FieldByName("n").AsInteger(), 2);  // nothing dropped, nothing added
}

// No label function is given because these values hold characters that test names may not contain;
// gtest numbers the cases instead. The 999 letters just fit the varchar(1000) column.
INSTANTIATE_TEST_SUITE_P(Values, LiteralStrings,
                         ::testing::Values("O'Brien", "x' or '1'='1", "'; drop table users; --",
                                           R"(back\slash\')", "\"double\"", ":S", "?", "%_",
                                           "tab\tand\nnewline", "Zoë", "日本語",
                                           std::string(999, 'w')));

TEST_F(DbTest, LongTextIsReadInFull) {
  // 60000 bytes stay below the 65535 that a text column can hold, so a shorter result would come
  // from the reading and not from the column.
  const std::string big(60000, 'z');
  TDbQuery ins(*uc, "insert into " + table + " (id, t) values (1, :T)");
  ins.ParamByName("T").AsString(big);
  ins.ExecSQL();
  Exec("insert into " + table + " (id, t) values (2, 'short')");
  EXPECT_EQ(Column("t", 1), big);
  EXPECT_EQ(Column("t", 2), "short");
}

TEST_F(DbTest, UmlautIsStoredAsUtf8BothWays) {
  TDbQuery ins(*uc, "insert into " + table + " (id, s, t) values (1, :S, 'Zoë')");
  ins.ParamByName("S").AsString("Zoë");
  ins.ExecSQL();
  // Not double-encoded on the way in ...
  EXPECT_EQ(Column("hex(s)", 1), "5A6FC3AB");
  // ë takes two bytes, C3 AB, but counts as one character. Encoded a second time, those bytes
  // would become two characters and the length would be 4.
  EXPECT_EQ(Column("char_length(s)", 1), "3");
  // ... and intact on the way out, whether bound or written in the text.
  EXPECT_EQ(Column("s", 1), "Zoë");
  EXPECT_EQ(Column("t", 1), "Zoë");
}

TEST_F(DbTest, RepeatedParameterNameBindsOneValueEverywhere) {
  // The text has five placeholders but two names. Setting A once fills four of them, among them
  // the lower-case :a, since parameter names match without regard to case.
  TDbQuery q(*uc, "select :A as a1, concat(:A, '-', :B) as ab, :a = :A as same");
  q.ParamByName("A").AsString("x");
  q.ParamByName("B").AsString("y");
  q.Open();
  EXPECT_EQ(q.FieldByName("a1").AsString(), "x");
  EXPECT_EQ(q.FieldByName("ab").AsString(), "x-y");
  EXPECT_EQ(q.FieldByName("same").AsInteger(), 1);
}

TEST_F(DbTest, NullAndEmptyStringStayApart) {
  TDbQuery ins(*uc, "insert into " + table + " (id, s) values (:ID, :S)");
  ins.ParamByName("ID").AsInteger(1);
  ins.ParamByName("S").Clear();
  ins.ExecSQL();
  // The same statement is used again, so S has to go from null to a real but empty value; a null
  // mark left over from the first run would store null twice.
  ins.ParamByName("ID").AsInteger(2);
  ins.ParamByName("S").AsString("");
  ins.ExecSQL();

  TDbQuery q(*uc, "select id, s, s is null as isnull from " + table + " order by id");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 2u);
  EXPECT_TRUE(q.FieldByName("s").IsNull());
  // As text, null and the empty string read the same. IsNull is what tells them apart.
  EXPECT_EQ(q.FieldByName("s").AsString(), "");
  EXPECT_EQ(q.FieldByName("isnull").AsInteger(), 1);
  q.Next();
  EXPECT_FALSE(q.FieldByName("s").IsNull());
  EXPECT_EQ(q.FieldByName("s").AsString(), "");
  EXPECT_EQ(q.FieldByName("isnull").AsInteger(), 0);
}

TEST_F(DbTest, IntegersKeepSignAndRange) {
  Exec("insert into " + table +
       " (id, i, ti, u) values "
       "(1, -2147483648, -128, 18446744073709551615), (2, 2147483647, 127, 0), (3, 0, 0, null),"
       "(4, null, null, null)");
  TDbQuery q(*uc, "select i, ti, u from " + table + " order by id");
  q.Open();
  struct Row {
    std::string I, Ti, U;
    std::int32_t IValue;
  };
  // The first two rows are the ends of the 32-bit and 8-bit signed ranges; the first also holds
  // the largest unsigned 64-bit value. A null reads as an empty text and as 0.
  const std::vector<Row> expected = {{"-2147483648", "-128", "18446744073709551615", INT32_MIN},
                                     {"2147483647", "127", "0", INT32_MAX},
                                     {"0", "0", "", 0},
                                     {"", "", "", 0}};
  for (const Row& row : expected) {
    // Stops the test if rows are missing, before fields are read past the end.
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("i").AsString(), row.I);
    EXPECT_EQ(q.FieldByName("ti").AsString(), row.Ti);
    EXPECT_EQ(q.FieldByName("u").AsString(), row.U);
    EXPECT_EQ(q.FieldByName("i").AsInteger(), row.IValue);
    q.Next();
  }
  EXPECT_TRUE(q.Eof());
  // Goes back to the first row after the end was reached, without running the query again.
  q.First();
  EXPECT_THROW(q.FieldByName("u").AsInteger(), EDatabaseError);  // 2^64-1 is no 32-bit integer
}

struct DateCase {
  const char* Label;
  TDateTimeParts Value;
};

class DateRoundTrip : public DbTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateRoundTrip, DateAndDateTimeColumns) {
  const TDateTimeParts& p = GetParam().Value;
  const TDateTime value = EncodeDateTime(p);
  // What a date column should give back: 2024-02-29 13:45:10.250 becomes 2024-02-29 00:00:00.000.
  // The variable second below drops only the milliseconds and gives 13:45:10.000.
  const TDateTime day = EncodeDateTime({p.Year, p.Month, p.Day, 0, 0, 0, 0});
  const TDateTime second = EncodeDateTime({p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, 0});
  // d gets a date, dt a date-time; dt3 keeps milliseconds; d2 is a date column given a
  // date-time, as a saved row's dates are.
  Exec("alter table " + table + " add d2 date null");
  // DT is bound once but lands in three columns of different precision, so the differences checked
  // below come from the columns and not from the binding.
  TDbQuery ins(*uc, "insert into " + table + " (id, d, dt, dt3, d2) values (1, :D, :DT, :DT, :DT)");
  ins.ParamByName("D").AsDate(value);
  ins.ParamByName("DT").AsDateTime(value);
  ins.ExecSQL();

  TDbQuery q(*uc, "select d, dt, dt3, d2 from " + table);
  q.Open();
  ASSERT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(DecodeDateTime(q.FieldByName("d").AsDateTime()), DecodeDateTime(day));
  EXPECT_EQ(DecodeDateTime(q.FieldByName("d2").AsDateTime()), DecodeDateTime(day));
  EXPECT_EQ(DecodeDateTime(q.FieldByName("dt3").AsDateTime()), p);
  // A datetime column without fraction keeps whole seconds: the server cuts the rest.
  EXPECT_EQ(DecodeDateTime(q.FieldByName("dt").AsDateTime()), DecodeDateTime(second));
}

// Latest tells cutting from rounding: 58.999 seconds must come back as 58, while rounding would
// give 59. The 250 milliseconds of LeapDayAfternoon would end as 10 seconds either way.
INSTANTIATE_TEST_SUITE_P(Values, DateRoundTrip,
                         ::testing::Values(DateCase{"Origin", {1899, 12, 30, 0, 0, 0, 0}},
                                           DateCase{"LeapDayAfternoon",
                                                    {2024, 2, 29, 13, 45, 10, 250}},
                                           DateCase{"EndOfDay", {2023, 12, 31, 23, 59, 59, 0}},
                                           DateCase{"Earliest", {1000, 1, 1, 0, 0, 1, 0}},
                                           DateCase{"Latest", {9999, 12, 31, 23, 59, 58, 999}}),
                         [](const auto& info) { return std::string(info.param.Label); });

TEST_F(DbTest, NullDatesAndDateTexts) {
  TDbQuery ins(*uc, "insert into " + table + " (id, d, dt) values (1, :D, :D)");
  ins.ParamByName("D").Clear();
  ins.ExecSQL();
  Exec("insert into " + table + " (id, d, dt) values (2, '2024-03-05', '2024-03-05 07:08:09')");
  TDbQuery q(*uc, "select d, dt from " + table + " order by id");
  q.Open();
  EXPECT_TRUE(q.FieldByName("d").IsNull());
  // A null date reads as a default TDateTime without raising, so callers who must tell the two
  // apart have to ask IsNull.
  EXPECT_EQ(q.FieldByName("d").AsDateTime(), TDateTime{});
  EXPECT_EQ(q.FieldByName("dt").AsString(), "");
  q.Next();
  // The text follows the column type: a date column shows no time part, while the datetime column
  // shows whole seconds.
  EXPECT_EQ(q.FieldByName("d").AsString(), "2024-03-05");
  EXPECT_EQ(q.FieldByName("dt").AsString(), "2024-03-05 07:08:09");
  // A date-time is not turned into a number, not even into its leading 2024; asking for one
  // raises.
  EXPECT_THROW(q.FieldByName("dt").AsInteger(), EDatabaseError);
}

// ---------------------------------------------------------------------------------------------
// Statements and results

TEST_F(DbTest, InsertIgnoreTwiceLeavesOneRow) {
  TDbQuery ins(*uc, "insert ignore into " + table + " (id, s) values (:ID, :S)");
  ins.ParamByName("ID").AsInteger(7);
  ins.ParamByName("S").AsString("first");
  EXPECT_EQ(ins.ExecSQL(), 1u);
  // Only S changes. ID keeps the 7 bound before, so this run meets the existing primary key, and
  // "ignore" turns the duplicate into 0 affected rows instead of an error.
  ins.ParamByName("S").AsString("second");
  EXPECT_EQ(ins.ExecSQL(), 0u);
  EXPECT_EQ(Column("s", 7), "first");
  // The subselect counts the whole table. The condition id = 7 that Column adds merely supplies
  // the one row it expects.
  EXPECT_EQ(Column("(select count(*) from " + table + ")", 7), "1");
}

TEST_F(DbTest, UpdateIsVisibleToANewConnectionAtOnce) {
  Exec("insert into " + table + " (id, s) values (1, 'before'), (2, 'untouched')");
  TDbQuery upd(*uc, "update " + table + " set s = :S where id = :ID");
  upd.ParamByName("S").AsString("after");
  upd.ParamByName("ID").AsInteger(1);
  EXPECT_EQ(upd.ExecSQL(), 1u);
  upd.ParamByName("ID").AsInteger(99);
  EXPECT_EQ(upd.ExecSQL(), 0u);  // no row matched: no error

  // No commit is sent on the first connection, so the update has to be committed by itself for
  // this second connection to see it.
  auto other = MakeDbConnection(Env("KW_DB_SOCKET"));
  TDbQuery q(*other, "select s from " + table + " order by id");
  q.Open();
  EXPECT_EQ(q.FieldByName("s").AsString(), "after");
  q.Next();
  EXPECT_EQ(q.FieldByName("s").AsString(), "untouched");
}

TEST_F(DbTest, EmptyResultHasFieldsButNoRows) {
  TDbQuery q(*uc, "select id, s from " + table + " where id = :ID");
  q.ParamByName("ID").AsInteger(1);
  q.Open();
  EXPECT_TRUE(q.Active());
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.RecordCount(), 0u);
  // With no current row, a known field reads as null instead of raising; an unknown name is a
  // different matter and raises.
  EXPECT_TRUE(q.FieldByName("s").IsNull());
  EXPECT_EQ(q.FieldByName("s").AsString(), "");
}

TEST_F(DbTest, RowsAreWalkedInOrderAndReopenedWithNewValues) {
  // Inserted out of order, so that "abc" can come only from the query's order by and from walking
  // the rows one after another.
  Exec("insert into " + table + " (id, s) values (3, 'c'), (1, 'a'), (2, 'b')");
  TDbQuery q(*uc, "select s from " + table + " where id >= :FROM order by id");
  q.ParamByName("FROM").AsInteger(1);
  q.Open();
  std::string seen;
  for (; !q.Eof(); q.Next()) seen += q.FieldByName("S").AsString();  // names match without case
  EXPECT_EQ(seen, "abc");

  // Close drops the result but the query stays usable. With FROM changed from 1 to 3, reopening
  // leaves just the row "c".
  q.Close();
  EXPECT_FALSE(q.Active());
  q.ParamByName("FROM").AsInteger(3);
  q.Open();
  EXPECT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(q.FieldByName("s").AsString(), "c");
}

TEST_F(DbTest, FieldsTellTheirColumnType) {
  Exec("alter table " + table + " add b blob null, add v varbinary(10) null, add n decimal(5,2)");
  // The scratch table is empty, so this grouped query returns no row and the types must come from
  // the result's column descriptions. The condition 1 = 0 lets pname come from a join that matches
  // nothing.
  TDbQuery q(*uc, "select s, t, b, v, i, ti, u, n, d, dt, p.NAME as pname, count(*) as c from " +
                      table + " left join project p on 1 = 0 group by s");
  q.Open();
  // The server's protocol gives text and blob the same type code and tells them apart by the
  // binary character set. So t and b, like s and v, check that the character set is looked at too.
  const std::vector<std::pair<const char*, TDbFieldType>> expected = {
      {"s", TDbFieldType::String},    {"t", TDbFieldType::String},     {"b", TDbFieldType::Blob},
      {"v", TDbFieldType::Blob},      {"i", TDbFieldType::Int32},      {"ti", TDbFieldType::Int8},
      {"u", TDbFieldType::Int64},     {"n", TDbFieldType::Decimal},    {"d", TDbFieldType::Date},
      {"dt", TDbFieldType::DateTime}, {"pname", TDbFieldType::String}, {"c", TDbFieldType::Int64}};
  for (const auto& [name, type] : expected) EXPECT_EQ(q.FieldByName(name).DataType(), type) << name;
  // Signedness is kept apart from the type: an unsigned bigint is still reported as Int64.
  EXPECT_TRUE(q.FieldByName("u").IsUnsigned());
  EXPECT_FALSE(q.FieldByName("i").IsUnsigned());
}

TEST_F(DbTest, MissingFieldAndSqlErrorsRaise) {
  TDbQuery q(*uc, "select id from " + table);
  q.Open();
  try {
    q.FieldByName("NOPE");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'NOPE' not found");
  }
  // The faulty statement is created outside the try block: a wrong column name is reported when
  // the query is opened, not when it is made.
  TDbQuery bad(*uc, "select nope from " + table);
  try {
    bad.Open();
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(uc->Connected());  // an SQL error leaves the connection usable
  // Runs the earlier query again on the same connection, which shows more than the connected flag
  // alone.
  q.Open();
}

TEST_F(DbTest, ExecSqlOfASelectLeavesTheConnectionInStep) {
  Exec("insert into " + table + " (id, s) values (1, 'a'), (2, 'b')");
  TDbQuery sel(*uc, "select id, s from " + table);
  sel.ExecSQL();  // rows are dropped unread
  // Column uses the same connection. Had the rows of the select stayed unfetched, the client
  // library would refuse this next command as out of sync.
  EXPECT_EQ(Column("s", 2), "b");
  sel.Open();
  EXPECT_EQ(sel.RecordCount(), 2u);
}

// ---------------------------------------------------------------------------------------------
// scripts/db and the demo data

// Standard output of a shell command run in the source folder; exit status in status.
std::string RunShell(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(
      ("cd '" + std::string(KW_SOURCE_DIR) + "' && " + command + " 2>/dev/null").c_str(), "r");
  // On this path status is left as it was, which is why callers set it to -1 beforehand.
  if (!p) return out;
  char buf[4096];
  // Reads until the command closes its output, so that pclose does not cut it off while it is
  // still writing.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives the raw wait status and not the plain exit code; comparing it with 0 still means
  // a normal, successful end.
  status = pclose(p);
  return out;
}

// The database in the environment must be this checkout's own for the script to speak of it.
bool OwnDatabase() {
  int status = -1;
  // The closing newline makes the port match in full: without it, 3306 would also be found in a
  // line that says 33061. If the script fails, the line is absent and the answer is false.
  return RunShell("scripts/db env", status).find("KW_DB_PORT=" + Env("KW_DB_PORT") + "\n") !=
         std::string::npos;
}

// The check for a database comes first because OwnDatabase compares against KW_DB_PORT. As this
// expands to several statements, it must stand on its own and not as the body of an if.
#define SKIP_UNLESS_OWN_DB() \
  SKIP_WITHOUT_DB();         \
  if (!OwnDatabase()) GTEST_SKIP() << "KW_DB_* belong to another checkout's database"

TEST(DbScript, StartWhileRunningOnlyPrintsTheSettings) {
  SKIP_UNLESS_OWN_DB();
  int status = -1;
  const std::string out = RunShell("scripts/db start", status);
  EXPECT_EQ(status, 0);
  // Each expected text ends in a newline, so a longer value that merely begins the same way does
  // not pass.
  for (const std::string& line : std::vector<std::string>{
           "[Database]\n", "Server=127.0.0.1:" + Env("KW_DB_PORT") + "\n", "Database=Zolva\n",
           "Username=" + Env("KW_DB_USER") + "\n", "Password=" + Env("KW_DB_PASSWORD") + "\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
  RunShell("scripts/db status", status);
  EXPECT_EQ(status, 0);
}

TEST(DbScript, DemoDataLoadsTwiceAndItsLinkLogsIn) {
  SKIP_UNLESS_OWN_DB();
  int status = -1;
  // The second load runs only if the first succeeded. Loading twice must leave the counts below as
  // they are after one load.
  RunShell("scripts/db load db/demo.sql && scripts/db load db/demo.sql", status);
  ASSERT_EQ(status, 0);
  auto uc = MakeDbConnection(Env("KW_DB_SOCKET"));
  // Six subselects in one statement give a single row, so one Open brings every count.
  TDbQuery counts(
      *uc,
      "select (select count(*) from users where USER_ID = 'DEMO01') as users,"
      " (select count(*) from web_tasks_url where USER_ID = 'DEMO01') as links,"
      " (select count(*) from tasks where TASK_ID = 'DT100' or PARENT_ID = 'DT100') as tasks,"
      " (select count(*) from task_items where TASK_ID = 'DT100') as items,"
      " (select count(*) from task_items where TASK_ID = 'DT102') as empty_task,"
      " (select count(distinct USER_TYPE) from task_item_user where TASK_ID = 'DT100') as kinds");
  counts.Open();
  EXPECT_EQ(counts.FieldByName("users").AsInteger(), 1);
  EXPECT_EQ(counts.FieldByName("links").AsInteger(), 1);
  // Counts DT100 together with the tasks that name it as their parent.
  EXPECT_EQ(counts.FieldByName("tasks").AsInteger(), 3);
  EXPECT_EQ(counts.FieldByName("items").AsInteger(), 3);
  EXPECT_EQ(counts.FieldByName("empty_task").AsInteger(), 0);
  EXPECT_EQ(counts.FieldByName("kinds").AsInteger(), 2);

  // The link the run command prints, through the statement the login runs; the code is exact.
  TDbQuery link(*uc, AuthSql::WebTasksUrl);
  link.ParamByName("USER_ID").AsString("DEMO01");
  link.ParamByName("TASK_ID").AsString("DT100");
  // The codes differ only in case. A comparison that ignores case, as the usual general_ci
  // collations do, would find the link for both; the second must find no row. The user and task
  // stay bound between the two runs.
  for (const char* code : {"demo-7f3c9a2e51", "DEMO-7F3C9A2E51"}) {
    link.ParamByName("URL_CODE").AsString(code);
    link.Open();
    EXPECT_EQ(link.RecordCount(), std::string(code) == "demo-7f3c9a2e51" ? 1u : 0u) << code;
  }
}

}  // namespace
