// Cost of the database layer against the private MariaDB (eval "$(scripts/db env)"). Every
// service call connects, runs its statements and disconnects, so the whole round is measured
// next to a query on an open connection. The reference is the same query sent as text through
// the bare client library and read with mysql_store_result.
#include <benchmark/benchmark.h>

#include "BenchReporter.h"
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ServerKey(bool socket) {
  return socket ? Env("KW_DB_SOCKET") : Env("KW_DB_HOST") + ":" + Env("KW_DB_PORT");
}

// Every call of a host connects through the host's pool and server health.
std::unique_ptr<TDbConnection> MakeConnection(bool socket) {
  static const auto host = std::make_shared<TDbShared>();
  auto uc = std::make_unique<TDbConnection>(TDbConnectionParams{}, host);
  uc->Server = ServerKey(socket);
  uc->Database = Env("KW_DB_NAME");
  uc->Username = Env("KW_DB_USER");
  uc->Password = Env("KW_DB_PASSWORD");
  return uc;
}

// A task's item rows, as the task API reads them: 12 rows of 14 columns, among other tasks'.
const std::string kTable = "bench_items_" + std::to_string(getpid());
const int kRows = 12;
const int kOtherRows = 200;
const std::size_t kIssueBytes = 120;
// What every side must have read: fewer rows would be less work, not a faster layer.
constexpr std::size_t kReadBytes = kRows * kIssueBytes;

std::string ItemsSql() {
  return "select TASK_ITEM_ID, TASK_ID, ITEM_NUM, APPLICATION, APP_VERSION, TASK_DATE, "
         "STATUS_DATE, REPORTED_BY, ASSIGNED_TO, STATUS, FIXED_VERSION, FORM_SECTION, ISSUE, "
         "NOTES from " +
         kTable + " where TASK_ID = :TASK_ID order by ITEM_NUM";
}

void CreateTable() {
  auto uc = MakeConnection(true);
  TDbQuery(*uc, "create table " + kTable + " like task_items").ExecSQL();
  TDbQuery ins(*uc, "insert into " + kTable +
                        " (TASK_ITEM_ID, TASK_ID, ITEM_NUM, APPLICATION, APP_VERSION, TASK_DATE,"
                        "  STATUS_DATE, REPORTED_BY, ASSIGNED_TO, STATUS, ISSUE, NOTES)"
                        " values (:ID, :TASK, :NUM, 'Web Portal', '1.6.1', curdate(), curdate(),"
                        "  'Dana Demo', 'Marek Stone', 'Open', :ISSUE, 'Some notes on the row')");
  for (int i = 1; i <= kRows + kOtherRows; ++i) {
    ins.ParamByName("ID").AsString("B" + std::to_string(i));
    ins.ParamByName("TASK").AsString(i <= kRows ? "BT1" : "BT2");
    ins.ParamByName("NUM").AsInteger(i % 100);
    ins.ParamByName("ISSUE").AsString(std::string(kIssueBytes, 'x'));
    ins.ExecSQL();
  }
}

void DropTable() {
  auto uc = MakeConnection(true);
  TDbQuery(*uc, "drop table if exists " + kTable).ExecSQL();
}

std::size_t ReadItems(TDbQuery& q) {
  q.Close();
  q.ParamByName("TASK_ID").AsString("BT1");
  q.Open();
  std::size_t bytes = 0;
  for (; !q.Eof(); q.Next()) bytes += q.FieldByName("ISSUE").AsString().size();
  return bytes;
}

// One service call's database work: connect, one query, disconnect.
void BM_ConnectQueryClose(benchmark::State& state) {
  const bool socket = state.range(0) != 0;
  for (auto _ : state) {
    auto uc = MakeConnection(socket);
    uc->Connect();
    TDbQuery q(*uc, ItemsSql());
    if (ReadItems(q) != kReadBytes) {
      state.SkipWithError("wrong rows read");
      break;
    }
  }
  state.SetLabel(socket ? "socket" : "tcp");
}
BENCHMARK(BM_ConnectQueryClose)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_ConnectQueryClose)->Arg(1)->Threads(8)->UseRealTime();

void BM_QueryOnOpenConnection(benchmark::State& state) {
  const bool socket = state.range(0) != 0;
  auto uc = MakeConnection(socket);
  TDbQuery q(*uc, ItemsSql());
  for (auto _ : state)
    if (ReadItems(q) != kReadBytes) {
      state.SkipWithError("wrong rows read");
      break;
    }
  state.SetLabel(socket ? "socket" : "tcp");
}
BENCHMARK(BM_QueryOnOpenConnection)->Arg(1)->Arg(0)->UseRealTime();

// The same rows as text through the bare client library; the value is escaped by hand here,
// which the layer never does.
void BM_ReferenceTextQuery(benchmark::State& state) {
  MYSQL* h = mysql_init(nullptr);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(h, nullptr, Env("KW_DB_USER").c_str(), Env("KW_DB_PASSWORD").c_str(),
                          Env("KW_DB_NAME").c_str(), 0, Env("KW_DB_SOCKET").c_str(), 0)) {
    state.SkipWithError(mysql_error(h));
    mysql_close(h);
    return;
  }
  std::string sql = ItemsSql();
  sql.replace(sql.find(":TASK_ID"), 8, "'BT1'");
  for (auto _ : state) {
    if (mysql_real_query(h, sql.data(), sql.size()) != 0) {
      state.SkipWithError(mysql_error(h));
      break;
    }
    MYSQL_RES* res = mysql_store_result(h);
    std::size_t bytes = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res))
      bytes += std::string(row[12] ? row[12] : "").size();
    mysql_free_result(res);
    if (bytes != kReadBytes) {
      state.SkipWithError("wrong rows read");
      break;
    }
  }
  mysql_close(h);
  state.SetLabel("socket");
}
BENCHMARK(BM_ReferenceTextQuery)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (Env("KW_DB_HOST").empty()) {
    std::printf("no database: run scripts/db start and eval \"$(scripts/db env)\" first\n");
    return 0;
  }
  try {
    CreateTable();
  } catch (const EDatabaseError& e) {
    std::printf("cannot prepare the benchmark table: %s\n", e.what());
    return 1;
  }
  TRecordingReporter reporter(TBenchClock::Real);
  reporter.Run(argc, argv);
  DropTable();
  const auto at = [&](const char* name) { return reporter.At(name); };
  const double callSocket = at("BM_ConnectQueryClose/1/real_time");
  const double callTcp = at("BM_ConnectQueryClose/0/real_time");
  const double openSocket = at("BM_QueryOnOpenConnection/1/real_time");
  const double openTcp = at("BM_QueryOnOpenConnection/0/real_time");
  const double reference = at("BM_ReferenceTextQuery/real_time");
  std::printf("\n%d rows of 14 columns per query\n", kRows);
  if (callSocket > 0 && callTcp > 0)
    std::printf(
        "one call (connect, query, close): socket %.0f us, tcp %.0f us, tcp / socket %.2f\n",
        callSocket / 1000, callTcp / 1000, callTcp / callSocket);
  if (openSocket > 0 && openTcp > 0)
    std::printf("query on an open connection:       socket %.0f us, tcp %.0f us\n",
                openSocket / 1000, openTcp / 1000);
  if (callSocket > 0 && openSocket > 0)
    std::printf("share of connecting in a call (socket): %.0f %%\n",
                100 * (1 - openSocket / callSocket));
  if (openSocket > 0 && reference > 0)
    std::printf("prepared query with the layer / bare text query: %.2f\n", openSocket / reference);
  benchmark::Shutdown();
  return 0;
}
