// What tests of the real binary against the private MariaDB share: the connection from the
// KW_DB_* environment (scripts/db env), short unique ids, the settings file that points the
// binary at that database, and reading the binary's log lines with their levels.
#pragma once

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostProcess.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

namespace kwtest {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Seven characters, as the key columns allow; unique enough for tests running side by side.
inline std::string UniqueId(char prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id(1, prefix);
  for (int i = 0; i < 6; ++i) id += alphabet[rng() % 36];
  return id;
}

inline std::string DbTcpServer() { return Env("KW_DB_HOST") + ":" + Env("KW_DB_PORT"); }

// The private database's login with the given Server key.
inline void UseTestDatabase(TDbConnectionParams& uc, const std::string& server = DbTcpServer()) {
  uc.Server = server;
  uc.Database = Env("KW_DB_NAME");
  uc.Username = Env("KW_DB_USER");
  uc.Password = Env("KW_DB_PASSWORD");
}

// False when the environment names no database (the test should skip).
inline bool ConnectTestDatabase(TDbConnection& db) {
  if (Env("KW_DB_HOST").empty()) return false;
  UseTestDatabase(db);
  db.Connect();
  return true;
}

// Runs one statement with text parameters.
inline void Exec(TDbConnection& db, const std::string& sql,
                 const std::vector<std::pair<std::string, std::string>>& params = {}) {
  TDbQuery q(db, sql);
  for (const auto& [n, v] : params) q.ParamByName(n).AsString(v);
  q.ExecSQL();
}

// Active users with a login link, for tests that log in; RemoveAll (a fixture's TearDown)
// deletes them and their links.
class TTestUsers {
public:
  explicit TTestUsers(TDbConnection& ADb) : FDb(ADb) {}

  // A new user with a link for the task and code, issued a second ago and valid for an hour.
  std::string AddWithLink(const std::string& task = "T1", const std::string& code = "code") {
    const std::string id = UniqueId('U');
    FIds.push_back(id);
    Exec(FDb, "insert into users (USER_ID, USER_NAME, NAME, STATUS) values (:ID, 'tester', 'Test User', 'ACTIVE')",
         {{"ID", id}});
    Exec(FDb,
         "insert into web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP) "
         "values (:ID, :T, :C, NOW() - INTERVAL 1 SECOND, 3600)",
         {{"ID", id}, {"T", task}, {"C", code}});
    return id;
  }

  void RemoveAll() {
    for (const auto& id : FIds) {
      Exec(FDb, "delete from web_tasks_url where USER_ID = :ID", {{"ID", id}});
      Exec(FDb, "delete from users where USER_ID = :ID", {{"ID", id}});
    }
    FIds.clear();
  }

private:
  TDbConnection& FDb;
  std::vector<std::string> FIds;
};

// The [Database] section of a settings file with uc's login, at uc's server or another one.
inline std::string DatabaseSection(const TDbConnectionParams& uc, const std::string& server = "") {
  return "[Database]\nServer=" + (server.empty() ? uc.Server : server) + "\nDatabase=" + uc.Database +
         "\nUsername=" + uc.Username + "\nPassword=" + uc.Password + "\n";
}

// The same with the private database's login from the environment.
inline std::string TestDatabaseSection(const std::string& server = "") {
  TDbConnectionParams uc;
  UseTestDatabase(uc);
  return DatabaseSection(uc, server);
}

// A settings file at log level 5 that reaches db (or another server address).
inline std::string TestIniText(const TDbConnection& db, const std::string& settings = "",
                               const std::string& server = "") {
  return "[Settings]\nmemoLogLevel=5\n" + settings + "\n" + DatabaseSection(db, server);
}

using TLevelLines = std::vector<std::pair<int, std::string>>;

// Lines written since the given count, prefixes removed, with their levels.
inline TLevelLines LinesSince(const THostProcess& host, std::size_t from) {
  TLevelLines out;
  const auto raw = host.RawLines();
  for (std::size_t i = from; i < raw.size(); ++i) out.emplace_back(LogLevelOf(raw[i]), StripLogPrefix(raw[i]));
  return out;
}

// Waits until a line written after mark has the level and satisfies pred.
inline bool WaitForLineSince(const THostProcess& host, std::size_t mark, int level, const LinePredicate& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& [l, text] : LinesSince(host, mark))
      if (l == level && pred(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace kwtest
