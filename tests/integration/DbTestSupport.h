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
#include "db/Common.Database.h"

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

// False when the environment names no database (the test should skip).
inline bool ConnectTestDatabase(TDbConnection& db) {
  if (Env("KW_DB_HOST").empty()) return false;
  db.Server = Env("KW_DB_HOST") + ":" + Env("KW_DB_PORT");
  db.Database = Env("KW_DB_NAME");
  db.Username = Env("KW_DB_USER");
  db.Password = Env("KW_DB_PASSWORD");
  db.Connect();
  return true;
}

// A settings file at log level 5 that reaches db (or another server address).
inline std::string TestIniText(const TDbConnection& db, const std::string& settings = "",
                               const std::string& server = "") {
  return "[Settings]\nmemoLogLevel=5\n" + settings + "\n[Database]\nServer=" + (server.empty() ? db.Server : server) +
         "\nDatabase=" + db.Database + "\nUsername=" + db.Username + "\nPassword=" + db.Password + "\n";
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
