// The real binary under load while its database goes away: a MariaDB of this test's own that is
// stopped and started again, and the binary itself killed in the middle of saves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>

#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "DbTestSupport.h"
#include "HostCalls.h"

extern char** environ;

namespace {

using namespace kwtest;
using namespace std::chrono_literals;

int RunShell(const std::string& command) { return std::system(command.c_str()); }

// A MariaDB server in a throwaway folder, so that stopping it disturbs no other test. Made once
// (mariadb-install-db takes seconds) and stopped and started as often as a test likes.
class TScratchMariaDb {
public:
  static constexpr const char* kDatabase = "Zolva";
  static constexpr const char* kUser = "kwfault";
  static constexpr const char* kPassword = "fault_pw_4711";

  TScratchMariaDb() {
    char tmpl[] = "/tmp/kw_fdb_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FDir = tmpl;
    FPort = kwtest::FreeTcpPort();
    const std::string asRoot = getuid() == 0 ? " --user=root" : "";
    if (RunShell("mariadb-install-db --no-defaults" + asRoot + " --datadir=" + FDir + "/data" +
                 " --auth-root-authentication-method=socket --auth-root-socket-user=$(id -un) --skip-test-db >" +
                 FDir + "/install.log 2>&1") != 0)
      throw std::runtime_error("mariadb-install-db failed, see " + FDir + "/install.log");
    Start();
    Admin("DELETE FROM mysql.global_priv WHERE User = ''; FLUSH PRIVILEGES;"
          "CREATE DATABASE " + std::string(kDatabase) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
          "CREATE USER '" + kUser + "'@'%' IDENTIFIED BY '" + kPassword + "';"
          "GRANT ALL PRIVILEGES ON " + kDatabase + ".* TO '" + kUser + "'@'%';");
    if (RunShell(AdminCommand() + " " + kDatabase + " <" + KW_SOURCE_DIR "/db/schema.sql") != 0)
      throw std::runtime_error("schema did not load");
  }
  ~TScratchMariaDb() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  TScratchMariaDb(const TScratchMariaDb&) = delete;
  TScratchMariaDb& operator=(const TScratchMariaDb&) = delete;

  std::string Server() const { return "127.0.0.1:" + std::to_string(FPort); }

  void Start() {
    const std::vector<std::string> args = {"mariadbd", "--no-defaults", "--datadir=" + FDir + "/data",
                                           "--socket=" + Socket(), "--port=" + std::to_string(FPort),
                                           "--bind-address=127.0.0.1", "--skip-name-resolve",
                                           "--log-error=" + FDir + "/mariadbd.err", "--innodb-buffer-pool-size=32M",
                                           "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci"};
    std::vector<std::string> all = args;
    if (getuid() == 0) all.push_back("--user=root");
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its early warnings (before the error log opens) would land in the test's output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&FPid, "mariadbd", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) throw std::runtime_error("mariadbd did not start");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (RunShell("mariadb-admin --no-defaults --protocol=socket --socket=" + Socket() +
                    " -u$(id -un) --connect-timeout=2 ping >/dev/null 2>&1") != 0) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("mariadbd did not answer");
      std::this_thread::sleep_for(100ms);
    }
  }

  // A normal shutdown; returns once the server has exited.
  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
  }

  void Admin(const std::string& sql) const {
    if (RunShell(AdminCommand() + " -e \"" + sql + "\"") != 0) throw std::runtime_error("failed: " + sql);
  }

  void Connect(TDbConnection& uc) const {
    uc.Server = Server();
    uc.Database = kDatabase;
    uc.Username = kUser;
    uc.Password = kPassword;
    uc.Connect();
  }

private:
  std::string Socket() const { return FDir + "/mariadbd.sock"; }
  std::string AdminCommand() const {
    return "mariadb --no-defaults --protocol=socket --socket=" + Socket() + " -u$(id -un)";
  }

  std::string FDir;
  int FPort = 0;
  pid_t FPid = -1;
};

std::size_t ServerConnections(const TScratchMariaDb& mariadb) {
  TDbConnection probe;
  mariadb.Connect(probe);
  TDbQuery q(probe, "select count(*) as N from information_schema.PROCESSLIST where USER = :U and ID <> CONNECTION_ID()");
  q.ParamByName("U").AsString(TScratchMariaDb::kUser);
  q.Open();
  return static_cast<std::size_t>(q.FieldByName("N").AsLargeInt());
}

}  // namespace

TEST(FaultDatabase, StoppedAndRestartedUnderLoad) {
  std::unique_ptr<TScratchMariaDb> mariadb;
  try {
    mariadb = std::make_unique<TScratchMariaDb>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no MariaDB of our own: " << e.what();
  }
  TDbConnection db;
  mariadb->Connect(db);
  const TLoadRows rows;
  rows.Insert(db);

  kwtest::THostProcess host;
  const auto port = StartHostAt(host, IniFor(mariadb->Server(), TScratchMariaDb::kDatabase, TScratchMariaDb::kUser,
                                             TScratchMariaDb::kPassword), "/f");
  ASSERT_NE(port, 0) << host.Stdout() << host.Stderr();
  const TCalls calls(port, "/f");
  const auto first = calls.Login(rows);
  ASSERT_EQ(first.Status, 200) << first.Body;
  const std::string token = Token(first);

  // Each thread runs one of the three calls in a loop and keeps every answer it got.
  enum TKind { Login, Read, Save };
  struct TOutcome {
    TKind kind;
    int status;
    std::string error;
  };
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<TOutcome> outcomes;
  std::vector<std::thread> load;
  for (int t = 0; t < 6; ++t) {
    load.emplace_back([&, kind = static_cast<TKind>(t % 3)] {
      while (!stop) {
        THttpTestResponse r;
        try {
          r = kind == Login ? calls.Login(rows) : kind == Read ? calls.Read(rows, token) : calls.Save(rows.item, "n", token);
        } catch (const std::exception& e) {
          r.Status = -1;
          r.Body = e.what();
        }
        std::lock_guard guard(lock);
        outcomes.push_back({kind, r.Status, r.Status == 200 ? "" : ErrorOf(r)});
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  mariadb->Stop();
  std::this_thread::sleep_for(700ms);
  mariadb->Start();
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : load) t.join();

  // Every failure is the answer its call gives for a database it cannot reach.
  std::map<TKind, int> failed;
  for (const auto& o : outcomes) {
    if (o.status == 200) continue;
    ++failed[o.kind];
    SCOPED_TRACE("call " + std::to_string(o.kind));
    ASSERT_EQ(o.status, 500) << o.error;
    if (o.kind == Login)
      EXPECT_EQ(o.error, "Exception: Login failed: Unable to connect to the database.");
    else  // the database layer's error, as the database worded it
      EXPECT_THAT(o.error, ::testing::ContainsRegex("^[A-Za-z]+: .*(connect|server|Lost|gone|shutdown)")) << o.error;
  }
  EXPECT_GT(failed[Login], 0);
  EXPECT_GT(failed[Read], 0);
  EXPECT_GT(failed[Save], 0);

  // Back again: each call works at once, on the same running server.
  EXPECT_EQ(calls.Login(rows).Status, 200);
  EXPECT_EQ(calls.Read(rows, token).Status, 200);
  EXPECT_EQ(calls.Save(rows.item, "after", token).Status, 200);

  // No connection is left behind once the calls are over (the server closes them a moment
  // after the client has its answer).
  std::size_t open = 0;
  for (int i = 0; i < 100 && (open = ServerConnections(*mariadb)) != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open, 0u);

  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
  TDbConnection after;
  mariadb->Connect(after);
  rows.Delete(after);
}

TEST(FaultDatabase, EverySaveAnsweredBeforeAKillIsStored) {
  TDbConnection db;
  if (!kwtest::ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  const TLoadRows rows;
  rows.Insert(db);
  constexpr int kThreads = 4;
  std::vector<std::string> items;
  for (int t = 0; t < kThreads; ++t) {
    items.push_back(UniqueId('I'));
    Exec(db, "insert into task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID) values (:I, :T, :N, '')",
         {{"I", items.back()}, {"T", rows.task}, {"N", std::to_string(t + 2)}});
  }

  kwtest::THostProcess host;
  const auto port = StartHostAt(host, IniFor(db.Server, db.Database, db.Username, db.Password), "/k");
  ASSERT_NE(port, 0) << host.Stdout() << host.Stderr();
  const TCalls calls(port, "/k");
  const auto login = calls.Login(rows);
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string token = Token(login);

  // Each thread saves its own row with rising numbers; what was answered 200 last, and what
  // was sent last, bound what the row may hold after the kill.
  std::vector<int> answered(kThreads, 0), sent(kThreads, 0);
  std::atomic<int> oks{0};
  std::vector<std::thread> load;
  for (int t = 0; t < kThreads; ++t) {
    load.emplace_back([&, t] {
      for (int n = 1;; ++n) {
        sent[t] = n;
        try {
          if (calls.Save(items[t], std::to_string(n), token).Status != 200) return;
        } catch (const std::exception&) {
          return;  // the server is gone
        }
        answered[t] = n;
        ++oks;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (oks < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool loaded = oks >= 40;
  host.Signal(SIGKILL);
  for (auto& t : load) t.join();
  ASSERT_TRUE(loaded) << host.Stdout();
  EXPECT_EQ(host.WaitForExit(), 128 + SIGKILL);

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(items[t]);
    TDbConnection fresh;
    kwtest::ConnectTestDatabase(fresh);
    TDbQuery q(fresh, "select NOTES from task_items where TASK_ITEM_ID = :I");
    q.ParamByName("I").AsString(items[t]);
    q.Open();
    const int stored = std::stoi(q.FieldByName("NOTES").AsString().empty() ? "0" : q.FieldByName("NOTES").AsString());
    EXPECT_GE(stored, answered[t]);
    EXPECT_LE(stored, sent[t]);
  }
  rows.Delete(db);
}
