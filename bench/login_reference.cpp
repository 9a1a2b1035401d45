// Reference for the login benchmark: the same per-call database work as a login (connect, run
// the link lookup with three bound strings, fetch, close) straight on Connector/C, at a given
// concurrency for a given time. Prints calls per second and latency percentiles.
//
//   login_reference HOST PORT USER PASSWORD DATABASE CONCURRENCY SECONDS USER_ID TASK_ID CODE
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/Auth.Sql.h"

namespace {

// Rewrites the lookup's named parameters once, then lets each thread repeat OneCall, a full
// connect-to-close round, until main raises the shared stop flag. Threads write their times to
// separate vectors, which main merges and sorts only after joining them all. The exit code is 0
// without failures, 1 with any, and 2 for a wrong argument count.
std::string Positional(const std::string& sql) {
  // The three named parameters become "?" in order.
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // A letter must follow the colon, so 12:30 stays as it is while "x = :user_id" becomes "x =
    // ?". The inner loop stops on the name's last character and the outer ++i steps past it.
    if (sql[i] == ':' && i + 1 < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i + 1]))) {
      out += '?';
      while (i + 1 < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

// main fills this by position, so the order of the members matters; port comes last although it is
// second on the command line.
struct Args {
  std::string host, user, password, database, userId, taskId, code;
  unsigned port = 0;
};

// True only when a row was fetched: a failed connect, prepare or execute counts as a failure, and
// so does a lookup that finds nothing.
bool OneCall(const Args& a, const std::string& sql) {
  MYSQL* db = mysql_init(nullptr);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  bool ok = false;
  if (mysql_real_connect(db, a.host.c_str(), a.user.c_str(), a.password.c_str(), a.database.c_str(),
                         a.port, nullptr, 0)) {
    MYSQL_STMT* st = mysql_stmt_init(db);
    if (mysql_stmt_prepare(st, sql.c_str(), sql.size()) == 0) {
      // Must follow the order of the placeholders in the SQL, since names are gone by now.
      const std::string* values[3] = {&a.userId, &a.taskId, &a.code};
      MYSQL_BIND bind[3];
      std::memset(bind, 0, sizeof bind);
      unsigned long lengths[3];
      for (int i = 0; i < 3; ++i) {
        lengths[i] = values[i]->size();
        bind[i].buffer_type = MYSQL_TYPE_STRING;
        bind[i].buffer = const_cast<char*>(values[i]->data());
        bind[i].buffer_length = lengths[i];
        bind[i].length = &lengths[i];
      }
      if (mysql_stmt_bind_param(st, bind) == 0 && mysql_stmt_execute(st) == 0) {
        // Fetch every column as text, as the service reads them.
        const unsigned columns = mysql_stmt_field_count(st);
        // Sized up front and never grown, because the binds keep raw pointers into these vectors
        // until the fetch.
        std::vector<MYSQL_BIND> out(columns);
        std::vector<std::vector<char>> buffers(columns, std::vector<char>(256));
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
        mysql_stmt_bind_result(st, out.data());
        mysql_stmt_store_result(st);
        ok = mysql_stmt_fetch(st) == 0;
      }
    }
    mysql_stmt_close(st);
  }
  // Runs after a failed connect too, as the handle from mysql_init has to be released either way.
  mysql_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DATABASE CONCURRENCY SECONDS USER_ID TASK_ID CODE\n", argv[0]);
    return 2;
  }
  Args a{argv[1], argv[3], argv[4], argv[5], argv[8], argv[9], argv[10], static_cast<unsigned>(std::atoi(argv[2]))};
  const int concurrency = std::atoi(argv[6]);
  const double seconds = std::atof(argv[7]);
  const std::string sql = Positional(AuthSql::WebTasksUrl);
  // Called before any thread starts, since the library's implicit initialisation in mysql_init is
  // not thread-safe.
  mysql_library_init(0, nullptr, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(concurrency);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < concurrency; ++t) {
    // t is captured by value because the loop changes it; the rest is by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!OneCall(a, sql)) failures.fetch_add(1);
        latencies[t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  // Taken after the joins, because calls still running when stop was set are finished and counted
  // too.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks an element without interpolating: with 200 calls, p = 0.99 gives index 198. The min
  // keeps the index inside the vector, and no calls at all give 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  std::printf("reference concurrency=%d calls=%zu failures=%ld rate=%.1f/s p50=%.2fms p90=%.2fms p99=%.2fms\n",
              concurrency, all.size(), failures.load(), all.size() / elapsed, pct(0.50), pct(0.90), pct(0.99));
  mysql_library_end();
  return failures.load() == 0 ? 0 : 1;
}
