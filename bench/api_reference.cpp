// Reference for the task API benchmark: the database work of one call straight on Connector/C,
// at a given concurrency for a given time. "get" is GetTaskItems (connect; the header, people
// and rows statements with the task id bound; every row fetched; close), "save" is SaveTaskRow
// (connect; the update with its twelve values bound; close), cycling over the rows KEY00,
// KEY01, ... Prints calls per second, failures and latency percentiles.
//
//   api_reference get|save HOST PORT USER PASSWORD DATABASE CONCURRENCY SECONDS KEY [ROWS]
//   KEY: the task id (get) or the rows' id prefix of at most five characters (save)
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.Sql.h"
#include "db/Common.Database.Params.h"

namespace {

struct TArgs {
  std::string host, user, password, database, key;
  unsigned port = 0;
  int rows = 50;
};

struct TValue {
  bool isDate = false;
  std::string text;
  MYSQL_TIME date{};
};

// Binds the values by name (a name used twice takes the same value), runs the statement and
// fetches every row; false on any failure.
bool Run(MYSQL* db, const TNamedSql& sql, const std::map<std::string, TValue>& values) {
  MYSQL_STMT* st = mysql_stmt_init(db);
  bool ok = false;
  if (mysql_stmt_prepare(st, sql.Sql.c_str(), sql.Sql.size()) == 0) {
    std::vector<MYSQL_BIND> bind(sql.Positions.size());
    std::vector<unsigned long> lengths(sql.Positions.size());
    for (std::size_t i = 0; i < sql.Positions.size(); ++i) {
      const TValue& v = values.at(sql.Names[sql.Positions[i]]);
      std::memset(&bind[i], 0, sizeof(MYSQL_BIND));
      if (v.isDate) {
        bind[i].buffer_type = MYSQL_TYPE_DATE;
        bind[i].buffer = const_cast<MYSQL_TIME*>(&v.date);
      } else {
        lengths[i] = v.text.size();
        bind[i].buffer_type = MYSQL_TYPE_STRING;
        bind[i].buffer = const_cast<char*>(v.text.data());
        bind[i].buffer_length = lengths[i];
        bind[i].length = &lengths[i];
      }
    }
    if (mysql_stmt_bind_param(st, bind.data()) == 0 && mysql_stmt_execute(st) == 0) {
      const unsigned columns = mysql_stmt_field_count(st);
      ok = true;
      if (columns > 0) {
        // Every column as text, as a service would read it.
        std::vector<MYSQL_BIND> out(columns);
        std::vector<std::vector<char>> buffers(columns, std::vector<char>(1024));
        std::vector<unsigned long> outLengths(columns);
        std::vector<my_bool> nulls(columns);
        for (unsigned i = 0; i < columns; ++i) {
          std::memset(&out[i], 0, sizeof(MYSQL_BIND));
          out[i].buffer_type = MYSQL_TYPE_STRING;
          out[i].buffer = buffers[i].data();
          out[i].buffer_length = buffers[i].size();
          out[i].length = &outLengths[i];
          out[i].is_null = &nulls[i];
        }
        ok = mysql_stmt_bind_result(st, out.data()) == 0 && mysql_stmt_store_result(st) == 0;
        int r = 0;
        while (ok && (r = mysql_stmt_fetch(st)) == 0) {
        }
        ok = ok && r == MYSQL_NO_DATA;
      }
    }
  }
  mysql_stmt_close(st);
  return ok;
}

TValue Text(std::string s) { return {false, std::move(s), {}}; }
TValue Date(unsigned y, unsigned m, unsigned d) {
  TValue v;
  v.isDate = true;
  v.date.year = y;
  v.date.month = m;
  v.date.day = d;
  v.date.time_type = MYSQL_TIMESTAMP_DATE;
  return v;
}

bool OneCall(const TArgs& a, bool save, long n) {
  static const TNamedSql header = ConvertNamedParams(ApiSql::TaskHeader);
  static const TNamedSql users = ConvertNamedParams(ApiSql::TaskItemUsers);
  static const TNamedSql items = ConvertNamedParams(ApiSql::TaskItems);
  static const TNamedSql update = ConvertNamedParams(ApiSql::SaveTaskRow);
  MYSQL* db = mysql_init(nullptr);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  bool ok = false;
  if (mysql_real_connect(db, a.host.c_str(), a.user.c_str(), a.password.c_str(), a.database.c_str(), a.port,
                         nullptr, 0)) {
    if (save) {
      char id[16];
      std::snprintf(id, sizeof id, "%s%02ld", a.key.c_str(), n % a.rows);
      const std::map<std::string, TValue> values = {
          {"TASK_ITEM_ID", Text(id)},        {"APPLICATION", Text("Web Portal")}, {"APP_VERSION", Text("1.6.2")},
          {"TASK_DATE", Date(2024, 3, 5)},   {"REPORTED_BY", Text("Dana Demo")}, {"ASSIGNED_TO", Text("Marek Stone")},
          {"STATUS", Text("Open")},          {"STATUS_DATE", Date(2024, 3, 6)},  {"FIXED_VERSION", Text("")},
          {"FORM_SECTION", Text("Login")},   {"ISSUE", Text("Saved by the benchmark, call " + std::to_string(n))},
          {"NOTES", Text("")}};
      ok = Run(db, update, values);
    } else {
      const std::map<std::string, TValue> values = {{"TASK_ID", Text(a.key)}};
      ok = Run(db, header, values) && Run(db, users, values) && Run(db, items, values);
    }
  }
  mysql_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "save") != 0)) {
    std::fprintf(stderr, "usage: %s get|save HOST PORT USER PASSWORD DATABASE CONCURRENCY SECONDS KEY [ROWS]\n",
                 argv[0]);
    return 2;
  }
  const bool save = std::strcmp(argv[1], "save") == 0;
  TArgs a{argv[2], argv[4], argv[5], argv[6], argv[9], static_cast<unsigned>(std::atoi(argv[3])),
          argc > 10 ? std::atoi(argv[10]) : 50};
  const int concurrency = std::atoi(argv[7]);
  const double seconds = std::atof(argv[8]);
  mysql_library_init(0, nullptr, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::atomic<long> counter{0};
  std::vector<std::vector<double>> latencies(concurrency);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&, t] {
      mysql_thread_init();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!OneCall(a, save, counter.fetch_add(1))) failures.fetch_add(1);
        latencies[t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      mysql_thread_end();
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("reference mode=%s concurrency=%d calls=%zu failures=%ld rate=%.1f/s p50=%.2fms p90=%.2fms p99=%.2fms\n",
              argv[1], concurrency, all.size(), failures.load(), all.size() / elapsed, pct(0.50), pct(0.90), pct(0.99));
  mysql_library_end();
  return failures.load() == 0 ? 0 : 1;
}
