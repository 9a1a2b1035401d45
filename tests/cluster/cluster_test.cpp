// Scale-out on the three-node Galera cluster of scripts/cluster: instances of the real binary,
// each preferring another node, and nginx in front of two of them with the shipped example
// (packaging/nginx/kestrelwick-scale-out.conf). Run by scripts/cluster-test; skipped without
// its environment. The tests kill nodes, so they run one at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "DbTestEnv.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"

namespace {

namespace json = boost::json;
using kwtest::Env;
using kwtest::UniqueId;
using TClock = std::chrono::steady_clock;

const std::string kSecret = "cluster_test_secret_0123456789_abcdef";
const std::string kBase = "/vexal/tarn";

std::string NodeServer(int node) {
  return "127.0.0.1:" + Env(("KW_CLUSTER_PORT_" + std::to_string(node)).c_str());
}

// The cluster's nodes, the preferred one first.
std::string ServerList(int first) {
  std::string list = NodeServer(first);
  for (int n = 1; n <= 3; ++n)
    if (n != first) list += "," + NodeServer(n);
  return list;
}

std::unique_ptr<TDbConnection> Connect(const std::string& server) {
  auto db = std::make_unique<TDbConnection>();
  db->Server = server;
  db->Database = Env("KW_CLUSTER_NAME");
  db->Username = Env("KW_CLUSTER_USER");
  db->Password = Env("KW_CLUSTER_PASSWORD");
  return db;
}

using TParams = std::vector<std::pair<std::string, std::string>>;

std::uint64_t Exec(TDbConnection& db, const std::string& sql, const TParams& params = {});

// One node alone, reading only once it has applied what the cluster committed before.
std::unique_ptr<TDbConnection> ConnectNode(int node) {
  auto db = Connect(NodeServer(node));
  Exec(*db, "set session wsrep_sync_wait = 1");
  return db;
}

std::uint64_t Exec(TDbConnection& db, const std::string& sql, const TParams& params) {
  TDbQuery q(db, sql);
  for (const auto& [n, v] : params) q.ParamByName(n).AsString(v);
  return q.ExecSQL();
}

std::string Value(TDbConnection& db, const std::string& sql, const TParams& params = {}) {
  TDbQuery q(db, sql);
  for (const auto& [n, v] : params) q.ParamByName(n).AsString(v);
  q.Open();
  return q.IsEmpty() ? "<no row>" : q.Fields(0).AsString();
}

void Cluster(const std::string& args) {
  // Its messages go to standard error; the [Database] lines it prints are not needed here.
  const std::string command =
      std::string(KW_SOURCE_DIR) + "/scripts/cluster " + args + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Statements a node has executed: shows whether calls reach it.
long Executed(int node) {
  auto db = Connect(NodeServer(node));
  return std::stol(Value(*db,
                         "select VARIABLE_VALUE from information_schema.GLOBAL_STATUS "
                         "where VARIABLE_NAME = 'COM_STMT_EXECUTE'"));
}

struct TAnswer {
  int Status = -1;  // -1: no HTTP answer at all
  std::string Body;
};

TAnswer Post(std::uint16_t port, const std::string& path, const std::string& body,
             const std::string& token = "") {
  try {
    THttpTestClient client(port);
    THttpTestHeaders headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    const auto r = client.Request("POST", kBase + path, headers, body);
    return {r.Status, r.Body};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
}

// A user with a login link, a task with one row to read, and rows to save into.
struct TClient {
  std::string User, Code, ReadTask, ReadItem, WriteTask;
  std::vector<std::string> WriteItems;
  std::string Token;
};

TAnswer Login(std::uint16_t port, const TClient& c) {
  return Post(port, "/auth/AuthService/Login",
              R"({"userId":")" + c.User + R"(","taskId":"T1","urlCode":")" + c.Code + R"("})");
}
std::string Token(const TAnswer& a) {
  return a.Status == 200 ? std::string(json::parse(a.Body).at("value").as_string()) : "";
}
TAnswer GetItems(std::uint16_t port, const std::string& token, const std::string& task) {
  return Post(port, "/api/ApiService/GetTaskItems", R"({"taskId":")" + task + R"("})", token);
}
TAnswer Save(std::uint16_t port, const std::string& token, const std::string& item,
             const std::string& notes) {
  const json::object row{{"taskItemId", item},   {"taskId", ""},       {"taskNum", 1},
                         {"application", "App"}, {"version", "1"},     {"taskDate", ""},
                         {"reportedBy", ""},     {"assignedTo", ""},   {"status", ""},
                         {"statusDate", ""},     {"fixedVersion", ""}, {"formSection", ""},
                         {"issue", ""},          {"notes", notes}};
  return Post(port, "/api/ApiService/SaveTaskRow", json::serialize(row), token);
}
std::vector<std::string> Notes(const TAnswer& items) {
  std::vector<std::string> out;
  if (items.Status != 200) return out;
  const json::value body = json::parse(items.Body);
  for (const auto& i : body.at("items").as_array()) out.emplace_back(i.at("notes").as_string());
  return out;
}

class TInstance {
 public:
  void Start(const std::string& servers, const std::string& dbExtra = "") {
    FPort = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    FHost = std::make_unique<kwtest::THostProcess>();
    WriteIni(servers, dbExtra);
    FHost->WriteJson("{\"url\": \"http://localhost:" + std::to_string(FPort) + kBase +
                     "\", \"jwtTokenSecret\": \"" + kSecret + "\"}");
    FHost->Start();
    ASSERT_TRUE(FHost->WaitForLine(kwtest::StartsWith("ApiServer started at: ")))
        << FHost->Stdout() << FHost->Stderr();
  }
  void WriteIni(const std::string& servers, const std::string& dbExtra = "",
                const std::string& password = Env("KW_CLUSTER_PASSWORD")) {
    FHost->WriteIni("[Settings]\nmemoLogLevel=5\n[Database]\nServer=" + servers + "\nDatabase=" +
                    Env("KW_CLUSTER_NAME") + "\nUsername=" + Env("KW_CLUSTER_USER") +
                    "\nPassword=" + password + "\n" + dbExtra);
  }
  std::uint16_t Port() const { return FPort; }
  kwtest::THostProcess& Host() { return *FHost; }

 private:
  std::uint16_t FPort = 0;
  std::unique_ptr<kwtest::THostProcess> FHost;
};

// nginx in the foreground with the shipped example, its instances and port replaced.
class TNginx {
 public:
  void Start(std::uint16_t a, std::uint16_t b) {
    char tmpl[] = "/tmp/kw_nginx_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    chmod(tmpl, 0777);  // workers run unprivileged and keep their temporary files here
    FPort = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    std::ifstream in(std::string(KW_SOURCE_DIR) + "/packaging/nginx/kestrelwick-scale-out.conf");
    std::stringstream example;
    example << in.rdbuf();
    std::string site = example.str();
    const auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = site.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      site.replace(at, from.size(), to);
    };
    replace("127.0.0.1:2004", "127.0.0.1:" + std::to_string(a));
    replace("127.0.0.1:2005", "127.0.0.1:" + std::to_string(b));
    replace("listen 8080;", "listen 127.0.0.1:" + std::to_string(FPort) + ";");
    std::ofstream(FDir + "/site.conf") << site;
    std::ofstream(FDir + "/nginx.conf")
        << "daemon off;\nworker_processes 2;\npid " << FDir << "/nginx.pid;\nerror_log " << FDir
        << "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << FDir << "/body;\n  proxy_temp_path " << FDir
        << "/proxy;\n  fastcgi_temp_path " << FDir << "/fastcgi;\n  uwsgi_temp_path " << FDir
        << "/uwsgi;\n  scgi_temp_path " << FDir << "/scgi;\n  include " << FDir
        << "/site.conf;\n}\n";
    FPid = fork();
    ASSERT_GE(FPid, 0);
    if (FPid == 0) {
      execlp("nginx", "nginx", "-p", FDir.c_str(), "-c", (FDir + "/nginx.conf").c_str(), nullptr);
      _exit(127);
    }
    TAnswer probe;
    for (int i = 0; i < 100; ++i) {
      probe = Post(FPort, "/auth/AuthService/VerifyVersion", R"({"ClientVersion":"1"})");
      if (probe.Status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream log(FDir + "/error.log");
    std::stringstream text;
    text << log.rdbuf();
    FAIL() << "nginx does not pass calls on: " << probe.Status << " " << probe.Body << "\n"
           << text.str();
  }
  ~TNginx() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  std::string FDir;
  std::uint16_t FPort = 0;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("KW_CLUSTER_SERVERS").empty()) GTEST_SKIP() << "no cluster: run scripts/cluster-test";
    db = Connect(Env("KW_CLUSTER_SERVERS"));
  }
  void TearDown() override {
    if (!db) return;
    // Every node back up for the next test, whatever this one did.
    Cluster("start");
    db->Close();  // its node may have been killed
    for (const auto& task : tasks)
      Exec(*db, "delete from task_items where TASK_ID = :T", {{"T", task}});
    for (const auto& task : tasks) Exec(*db, "delete from tasks where TASK_ID = :T", {{"T", task}});
    for (const auto& user : users) {
      Exec(*db, "delete from web_tasks_url where USER_ID = :U", {{"U", user}});
      Exec(*db, "delete from users where USER_ID = :U", {{"U", user}});
    }
  }

  std::string AddTask() {
    const std::string task = UniqueId('T');
    tasks.push_back(task);
    Exec(*db, "insert into tasks (TASK_ID, TASK_NUM_1, SUBJECT) values (:T, 1, 'Cluster')",
         {{"T", task}});
    return task;
  }

  // count rows; ids of 7 characters: a random prefix of 4, the row's number in 3 base-36 digits.
  std::vector<std::string> AddRows(const std::string& task, int count) {
    const std::string prefix = UniqueId('R').substr(0, 4);
    Exec(*db,
         "insert into task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, NOTES) select concat(:P, "
         "lpad(conv(seq, 10, 36), 3, '0')), :T, 1, 'start' from seq_1_to_" +
             std::to_string(count),
         {{"P", prefix}, {"T", task}});
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i)
      ids.push_back(prefix + digits[i / 1296 % 36] + digits[i / 36 % 36] + digits[i % 36]);
    return ids;
  }

  TClient AddClient(int writeRows = 0) {
    TClient c;
    c.User = UniqueId('U');
    c.Code = UniqueId('C');
    users.push_back(c.User);
    Exec(*db, "insert into users (USER_ID, USER_NAME, STATUS) values (:U, 'cluster', 'ACTIVE')",
         {{"U", c.User}});
    Exec(*db,
         "insert into web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP) values "
         "(:U, 'T1', :C, NOW() - INTERVAL 1 SECOND, 3600)",
         {{"U", c.User}, {"C", c.Code}});
    c.ReadTask = AddTask();
    c.ReadItem = AddRows(c.ReadTask, 1).front();
    if (writeRows > 0) {
      c.WriteTask = AddTask();
      c.WriteItems = AddRows(c.WriteTask, writeRows);
    }
    return c;
  }

  std::unique_ptr<TDbConnection> db;
  std::vector<std::string> tasks, users;
};

TEST_F(ClusterTest, TokenAndWritesOfOneInstanceAreSeenByTheOther) {
  TInstance a, b;
  a.Start(ServerList(1));
  b.Start(ServerList(2));
  const TClient c = AddClient();
  const std::string token = Token(Login(a.Port(), c));
  ASSERT_FALSE(token.empty());
  // Each save is acknowledged through one node and read back at once through another.
  for (int round = 0; round < 40; ++round) {
    TInstance& writer = round % 2 ? b : a;
    TInstance& reader = round % 2 ? a : b;
    const std::string notes = "round " + std::to_string(round);
    ASSERT_EQ(Save(writer.Port(), token, c.ReadItem, notes).Status, 200);
    EXPECT_EQ(Notes(GetItems(reader.Port(), token, c.ReadTask)), std::vector<std::string>{notes});
  }

  // Node 2 holds back applying what the others commit (a global read lock pauses it): a read
  // through it waits for the save instead of answering with the row as it was.
  TDbConnection pauseDb;
  pauseDb.Server = Env("KW_CLUSTER_SOCKET_2");
  pauseDb.Username = Env("KW_CLUSTER_ADMIN");
  pauseDb.Password = "";
  TDbConnection* pause = &pauseDb;
  Exec(*pause, "flush tables with read lock");
  ASSERT_EQ(Save(a.Port(), token, c.ReadItem, "while node 2 lags").Status, 200);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Exec(*pause, "unlock tables");
  });
  EXPECT_EQ(Notes(GetItems(b.Port(), token, c.ReadTask)),
            std::vector<std::string>{"while node 2 lags"});
  release.join();
}

TEST_F(ClusterTest, BlankRowOnceWhenTwoNodesAddItAtOnce) {
  TInstance a, b;
  a.Start(ServerList(1));
  b.Start(ServerList(2));
  const TClient c = AddClient();
  const std::string token = Token(Login(a.Port(), c));
  ASSERT_FALSE(token.empty());
  std::vector<std::string> empty;
  for (int i = 0; i < 20; ++i) empty.push_back(AddTask());

  for (const auto& task : empty) {
    std::latch go(2);
    TAnswer fromA, fromB;
    std::thread ta([&] {
      go.arrive_and_wait();
      fromA = GetItems(a.Port(), token, task);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      fromB = GetItems(b.Port(), token, task);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(fromA.Status, 200) << fromA.Body;
    EXPECT_EQ(fromB.Status, 200) << fromB.Body;
    EXPECT_EQ(Notes(fromA).size(), 1u) << task;
    EXPECT_EQ(Notes(fromB).size(), 1u) << task;
    for (int node = 1; node <= 3; ++node) {
      auto direct = ConnectNode(node);
      EXPECT_EQ(Value(*direct, "select count(*) from task_items where TASK_ID = :T", {{"T", task}}),
                "1")
          << task << " on node " << node;
    }
  }
}

// Clients calling Login, GetTaskItems and SaveTaskRow in a loop through nginx; each save goes
// to a row of its own, so every acknowledged one can be looked for afterwards.
class TMixedLoad {
 public:
  struct TFailure {
    std::string Operation;
    TAnswer Answer;
    TClock::time_point Started;
  };

  TMixedLoad(std::uint16_t port, std::vector<TClient>& clients) : FPort(port), FClients(clients) {}

  void Start() {
    for (std::size_t i = 0; i < FClients.size(); ++i)
      FThreads.emplace_back([this, i] { Run(FClients[i]); });
  }
  void Stop() {
    FStop = true;
    for (auto& t : FThreads) t.join();
    FThreads.clear();
  }
  std::vector<TFailure> Failures() {
    std::lock_guard lock(FLock);
    return FFailures;
  }
  long Calls() const { return FCalls; }
  // Rows whose save was acknowledged with 200, and their notes.
  std::map<std::string, std::string> Acknowledged() {
    std::lock_guard lock(FLock);
    return FAcked;
  }

 private:
  void Record(const std::string& op, const TAnswer& a, TClock::time_point started) {
    ++FCalls;
    if (a.Status == 200) return;
    std::lock_guard lock(FLock);
    FFailures.push_back({op, a, started});
  }
  void Run(TClient& c) {
    for (std::size_t n = 0; !FStop && n < c.WriteItems.size(); ++n) {
      auto started = TClock::now();
      const TAnswer login = Login(FPort, c);
      Record("Login", login, started);
      if (login.Status == 200) c.Token = Token(login);
      started = TClock::now();
      Record("GetTaskItems", GetItems(FPort, c.Token, c.ReadTask), started);
      const std::string notes = c.User + " " + std::to_string(n);
      started = TClock::now();
      const TAnswer saved = Save(FPort, c.Token, c.WriteItems[n], notes);
      Record("SaveTaskRow", saved, started);
      if (saved.Status == 200) {
        std::lock_guard lock(FLock);
        FAcked[c.WriteItems[n]] = notes;
      }
    }
  }

  std::uint16_t FPort;
  std::vector<TClient>& FClients;
  std::vector<std::thread> FThreads;
  std::atomic<bool> FStop{false};
  std::atomic<long> FCalls{0};
  std::mutex FLock;
  std::vector<TFailure> FFailures;
  std::map<std::string, std::string> FAcked;
};

// The answers a call gives when its database node dies under it.
void ExpectSpecifiedError(const TMixedLoad::TFailure& f) {
  EXPECT_EQ(f.Answer.Status, 500) << f.Operation << ": " << f.Answer.Body;
  if (f.Answer.Status != 500) return;
  const auto message = json::parse(f.Answer.Body).at("error").at("message").as_string();
  if (f.Operation == "Login")
    EXPECT_EQ(message, "Login failed: Unable to connect to the database.");
  else
    EXPECT_FALSE(message.empty()) << f.Operation;
}

// With one connection per call, and with kept connections, which all die with the node.
class ClusterNodeKill : public ClusterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClusterNodeKill, KillingADatabaseNodeFailsOnlyTheCallsInFlightOnIt) {
  TInstance a, b;
  a.Start(ServerList(1), GetParam());
  b.Start(ServerList(2), GetParam());
  TNginx nginx;
  nginx.Start(a.Port(), b.Port());
  constexpr int kClients = 8;
  std::vector<TClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(AddClient(2000));
  const long node1Before = Executed(1);

  TMixedLoad load(nginx.Port(), clients);
  load.Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_GT(Executed(1), node1Before) << "node 1 took no calls before it was killed";
  const std::size_t mark = a.Host().RawLines().size();
  const auto killed = TClock::now();
  Cluster("kill 1");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  load.Stop();

  // Each client has one call at a time, so at most that many were in flight on node 1; calls
  // begun after it died reach another node.
  const auto failures = load.Failures();
  std::cout << load.Calls() << " calls, " << failures.size() << " failed, "
            << load.Acknowledged().size() << " saves acknowledged\n";
  EXPECT_LE(failures.size(), static_cast<std::size_t>(kClients)) << load.Calls() << " calls";
  for (const auto& f : failures) {
    ExpectSpecifiedError(f);
    EXPECT_LT(f.Started, killed + std::chrono::milliseconds(500))
        << f.Operation << " began after the kill";
  }
  EXPECT_TRUE(kwtest::WaitForLineSince(
      a.Host(), mark, 2,
      kwtest::StartsWith("--TDbConnection.Connect -Database server " + NodeServer(1) +
                         " failed, trying " + NodeServer(2) + ": ")));

  // The node rejoins; every acknowledged save is on all three nodes.
  Cluster("restart 1");
  const auto acked = load.Acknowledged();
  ASSERT_GT(acked.size(), 10u);
  for (int node = 1; node <= 3; ++node) {
    auto direct = ConnectNode(node);
    std::size_t missing = 0;
    for (const auto& [item, notes] : acked)
      if (Value(*direct, "select NOTES from task_items where TASK_ITEM_ID = :I", {{"I", item}}) !=
          notes)
        ++missing;
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged saves on node " << node;
  }

  // Once its refusal is older than five seconds, node 1 takes instance a's new connections
  // again; kept ones stay on the node they were opened on.
  if (*GetParam()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  const long before = Executed(1);
  EXPECT_EQ(Login(a.Port(), clients.front()).Status, 200);
  EXPECT_GT(Executed(1), before);
}

INSTANTIATE_TEST_SUITE_P(Pool, ClusterNodeKill, ::testing::Values("", "PoolSize=8\n"),
                         [](const auto& info) { return *info.param ? "Pooled" : "PerCall"; });

TEST_F(ClusterTest, KillingAnInstanceSendsTheCallsToTheOther) {
  TInstance a, b;
  a.Start(ServerList(1));
  b.Start(ServerList(2));
  TNginx nginx;
  nginx.Start(a.Port(), b.Port());
  std::vector<TClient> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(AddClient(2000));

  TMixedLoad load(nginx.Port(), clients);
  load.Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  a.Host().Signal(SIGKILL);
  const long atKill = load.Calls();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  load.Stop();

  std::cout << atKill << " calls before the kill, " << load.Calls() - atKill << " after\n";
  EXPECT_GT(load.Calls(), atKill + 100) << "calls stopped with the instance";
  for (const auto& f : load.Failures())
    ADD_FAILURE() << f.Operation << " answered " << f.Answer.Status << ": " << f.Answer.Body;
}

// The node's wsrep_cluster_status and wsrep_local_state_comment, e.g. "non-Primary Initialized".
std::string NodeState(TDbConnection& admin) {
  std::string state;
  for (const char* name : {"wsrep_cluster_status", "wsrep_local_state_comment"}) {
    TDbQuery q(admin, std::string("show status like '") + name + "'");
    q.Open();
    state += (state.empty() ? "" : " ") + q.FieldByName("Value").AsString();
  }
  return state;
}

bool WaitForNodeState(TDbConnection& admin, const std::string& state) {
  const auto until = TClock::now() + std::chrono::seconds(60);
  while (NodeState(admin) != state) {
    if (TClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// A node cut off from the majority still takes connections but refuses reads: a call passes
// it over for the next node while it connects, instead of failing at its first statement.
TEST_F(ClusterTest, ANodeWithoutTheMajorityIsPassedOver) {
  auto log = kwtest::TLogRecorder::Install();
  auto admin = Connect(Env("KW_CLUSTER_SOCKET_1"));
  admin->Username = Env("KW_CLUSTER_ADMIN");  // through the socket, without a password
  admin->Password = "";
  Exec(*admin, "set global wsrep_provider_options = 'gmcast.isolate=1'");
  struct TRejoin {
    TDbConnection& Admin;
    ~TRejoin() {
      Exec(Admin, "set global wsrep_provider_options = 'gmcast.isolate=0'");
      EXPECT_TRUE(WaitForNodeState(Admin, "Primary Synced")) << "node 1 did not rejoin";
    }
  } rejoin{*admin};
  ASSERT_TRUE(WaitForNodeState(*admin, "non-Primary Initialized")) << NodeState(*admin);
  log->Take();

  auto call = Connect(ServerList(1));
  EXPECT_EQ(Value(*call, "select @@port"), Env("KW_CLUSTER_PORT_2"));
  EXPECT_NO_THROW(Value(*call, "select count(*) from users"));
  std::vector<std::string> failovers;
  for (const auto& line : log->Take())
    if (line.Level == 2 && line.Text.starts_with("--TDbConnection.Connect -")) failovers.push_back(line.Text);
  ASSERT_EQ(failovers.size(), 1u);
  const std::string said = "--TDbConnection.Connect -Database server " + NodeServer(1) +
                           " failed, trying " + NodeServer(2) + ": ";
  EXPECT_TRUE(failovers[0].starts_with(said)) << failovers[0];
}

// Every node killed, node 1 before the last writes: the cluster must start again from a node
// that has them, not from node 1, whose state would wipe them from the others.
TEST_F(ClusterTest, AfterEveryNodeCrashedStartKeepsEveryAcknowledgedWrite) {
  const std::string task = AddTask();
  const auto addRow = [&](const std::string& item) {
    auto node2 = ConnectNode(2);
    Exec(*node2, "insert into task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM) values (:I, :T, 1)",
         {{"I", item}, {"T", task}});
  };
  addRow(UniqueId('I'));
  Cluster("kill 1");
  addRow(UniqueId('I'));
  Cluster("kill 2");
  Cluster("kill 3");
  Cluster("start");
  for (int node = 1; node <= 3; ++node) {
    auto db = ConnectNode(node);
    EXPECT_EQ(Value(*db, "select count(*) from task_items where TASK_ID = :T", {{"T", task}}), "2")
        << "node " << node;
  }
}

TEST_F(ClusterTest, PoolSurvivesANodeRestartAndASettingsEdit) {
  TInstance a;
  a.Start(ServerList(1), "PoolSize=4\n");
  const TClient c = AddClient();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Login(a.Port(), c).Status, 200);

  // The kept connections all died with node 1: each call reconnects instead of failing.
  Cluster("kill 1");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Login(a.Port(), c).Status, 200) << "call " << i;
  Cluster("restart 1");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Login(a.Port(), c).Status, 200) << "call " << i;

  // An edit takes effect at the next call, kept connections or not.
  a.WriteIni(ServerList(1), "PoolSize=4\n", "wrong");
  EXPECT_EQ(Login(a.Port(), c).Status, 500);
  a.WriteIni(ServerList(3), "PoolSize=4\n");
  const long before = Executed(3);
  EXPECT_EQ(Login(a.Port(), c).Status, 200);
  EXPECT_GT(Executed(3), before);
}

}  // namespace
