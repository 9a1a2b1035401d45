// Running under a service manager: readiness and stop notifications on NOTIFY_SOCKET, and the
// admin listener's live, ready and metrics answers, against the real binary and database.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/un.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "DbTestEnv.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "http/Http.Jws.h"

namespace {

using kwtest::Env;

// The datagram socket a service manager listens on; the host is pointed at it by NOTIFY_SOCKET.
class TNotifySocket {
public:
  TNotifySocket() {
    char tmpl[] = "/tmp/kw_notify_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FFolder = tmpl;
    FPath = FFolder + "/notify";
    FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", FPath.c_str());
    // Bound before the host starts, so whatever the host sends waits in the socket's queue until a
    // test asks for it.
    if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind the notify socket");
  }
  ~TNotifySocket() {
    close(FFd);
    // Closing a bound Unix socket leaves its file behind; removing the folder takes it away.
    std::filesystem::remove_all(FFolder);
  }
  const std::string& Path() const { return FPath; }

  // Messages until one holds `text` (returned), or "" when none came within the limit.
  std::string WaitFor(const std::string& text, int limitMs = 60000) {
    // Messages passed over are used up, though Received keeps them, so calls must ask for texts in
    // the order they are sent. The limit starts anew for each message, so it bounds the silence
    // between messages, not the whole call.
    for (;;) {
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, limitMs) <= 0) return {};
      char buf[4096];
      // A datagram arrives whole, so one recv is one message and nothing has to be joined;
      // anything beyond 4096 bytes would be cut off.
      const ssize_t n = recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      std::string message(buf, static_cast<std::size_t>(n));
      Received.push_back(message);
      if (message.find(text) != std::string::npos) return message;
    }
  }
  std::vector<std::string> Received;

private:
  std::string FFolder, FPath;
  int FFd = -1;
};

std::string DbIni(const std::string& server = "") {
  return "[Settings]\nmemoLogLevel=5\n" + kwtest::TestDatabaseSection(server);
}

struct THost {
  kwtest::THostProcess process;
  // Both ports are picked as the object is made, so the URLs that hold them can go into the
  // configuration before the process starts.
  std::uint16_t port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
  std::uint16_t adminPort = static_cast<std::uint16_t>(kwtest::FreeTcpPort());

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port) + "/kw/ops"; }
  void WriteConfig(const std::string& adminUrl, const std::string& extraMembers = "") {
    // extraMembers is pasted in just before the closing brace, so it must bring its own leading
    // comma; nothing is escaped.
    process.WriteJson(R"({"url":")" + BaseUrl() + R"(","adminUrl":")" + adminUrl + "\"" + extraMembers + "}");
  }
  THttpTestResponse Admin(const std::string& path, const std::string& method = "GET") {
    THttpTestClient client(adminPort);
    return client.Request(method, path);
  }
};

TEST(ServiceManager, ReadyOnceEveryServerListensWatchdogAndStoppingOnSigterm) {
  TNotifySocket manager;
  THost host;
  host.WriteConfig("");
  host.process.SetEnv("NOTIFY_SOCKET", manager.Path());
  // Microseconds: this is 0.2 s, so a watchdog message is due long before the 60 s wait below runs
  // out.
  host.process.SetEnv("WATCHDOG_USEC", "200000");
  host.process.Start();

  const std::string ready = manager.WaitFor("READY=1");
  ASSERT_NE(ready, "") << host.process.Stdout() << host.process.Stderr();
  // Looked for in the very message that held READY=1, so readiness and the addresses must come in
  // one datagram.
  EXPECT_NE(ready.find("STATUS=Listening at " + host.BaseUrl() + "/auth, "), std::string::npos) << ready;
  EXPECT_NE(ready.find(host.BaseUrl() + "/app"), std::string::npos) << ready;
  // Ready means ready: the auth server answers at once.
  THttpTestClient client(host.port);
  EXPECT_EQ(client.Request("POST", "/kw/ops/auth/AuthService/VerifyVersion", {{"Content-Type", "application/json"}},
                           R"({"ClientVersion":"1"})")
                .Status,
            200);
  EXPECT_NE(manager.WaitFor("WATCHDOG=1"), "");

  host.process.Signal(SIGTERM);
  EXPECT_NE(manager.WaitFor("STOPPING=1"), "");
  EXPECT_EQ(host.process.WaitForExit(), 0) << host.process.Stderr();
}

TEST(ServiceManager, FailedStartNeverReportsReady) {
  TNotifySocket manager;
  THost host;
  // The admin listener may not share the servers' port.
  host.WriteConfig("http://127.0.0.1:" + std::to_string(host.port));
  host.process.SetEnv("NOTIFY_SOCKET", manager.Path());
  host.process.Start();
  EXPECT_EQ(host.process.WaitForExit(), 1);
  EXPECT_NE(host.process.Stderr().find("must use a port of its own"), std::string::npos) << host.process.Stderr();
  // The process has already exited, so all it sent is in the queue; a limit of 0 reads through
  // that queue and returns at once when it is empty.
  EXPECT_EQ(manager.WaitFor("READY=1", 0), "");
}

class AdminListener : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
    // database check of their own.
    if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
    host.process.WriteIni(DbIni());
    host.WriteConfig("http://127.0.0.1:" + std::to_string(host.adminPort));
    host.process.Start();
    ASSERT_TRUE(host.process.WaitForLine(kwtest::StartsWith("Admin listener at ")))
        << host.process.Stdout() << host.process.Stderr();
  }

  // The exposition as prometheus_client reads it: "type name labels" -> value.
  std::map<std::string, double> ParsedMetrics() {
    const THttpTestResponse r = host.Admin("/metrics");
    EXPECT_EQ(r.Status, 200);
    // A search backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(r.Header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string file = host.process.WriteFile("metrics.txt", r.Body);
    // Debian's python3-prometheus-client lives under /usr/bin/python3, which need not be the
    // python3 found first on PATH.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // KW_SOURCE_DIR must be defined as a quoted string, since the compiler joins it with the
    // literals on either side.
    const std::string command = python + " " KW_SOURCE_DIR "/tests/ops/parse_metrics.py < " + file;
    FILE* pipe = popen(command.c_str(), "r");
    std::map<std::string, double> samples;
    std::string output;
    char line[1024];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      output += line;
      std::istringstream fields(line);
      std::string type, name, labels, value;
      fields >> type >> name >> labels >> value;
      // Without labels the value lands in `labels` and is moved over, so a line "gauge up 1" is
      // stored as "up{}" with 1. The split is by white space, so labels must contain none.
      if (value.empty()) {  // no labels
        value = labels;
        labels.clear();
      }
      samples[name + "{" + labels + "}"] = std::stod(value);
    }
    // Without a pipe the status is -1, which does not count as an exit with 77, so it fails the
    // check below instead of passing as an empty result.
    const int status = pipe ? pclose(pipe) : -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      // A skip leaves only the function it stands in, so the caller has to look at this flag
      // before using the empty map.
      skipped = true;
      return {};
    }
    EXPECT_EQ(status, 0) << output << "\n" << r.Body;
    return samples;
  }

  THost host;
  bool skipped = false;
};

TEST_F(AdminListener, LiveAndReadyFollowTheDatabase) {
  const auto live = host.Admin("/live");
  EXPECT_EQ(live.Status, 200);
  EXPECT_EQ(host.Admin("/ready").Status, 200);

  // Nothing listens there: the settings file is read anew for every check.
  const int closedPort = kwtest::FreeTcpPort();
  host.process.WriteIni(DbIni("127.0.0.1:" + std::to_string(closedPort)));
  const auto down = host.Admin("/ready");
  EXPECT_EQ(down.Status, 503);
  EXPECT_EQ(down.Body.rfind("database did not answer: ", 0), 0u) << down.Body;
  // The first line break must also be the last character: a body of 40 characters has it at index
  // 39.
  EXPECT_EQ(down.Body.find('\n'), down.Body.size() - 1) << "one line: " << down.Body;

  // A server that takes the connection and never speaks is reported, not waited for.
  {
    const kwtest::TSilentServer silent;
    host.process.WriteIni(DbIni(silent.Server()));
    const auto hung = host.Admin("/ready");
    EXPECT_EQ(hung.Status, 503);
    EXPECT_EQ(hung.Body.rfind("database did not answer", 0), 0u) << hung.Body;
  }

  // The same process has to turn ready again once the settings name the working database, with no
  // restart in between.
  host.process.WriteIni(DbIni());
  EXPECT_EQ(host.Admin("/ready").Status, 200);
}

TEST_F(AdminListener, AnswersOnlyItsThreePathsToGetAndHead) {
  struct TCase {
    std::string method, path;
    int status;
  };
  // /livex shows that a path is matched whole and not by its beginning.
  for (const TCase& c : {TCase{"HEAD", "/live", 200}, TCase{"GET", "/metrics", 200}, TCase{"POST", "/live", 405},
                         TCase{"GET", "/livex", 404}, TCase{"GET", "/", 404}}) {
    const auto r = host.Admin(c.path, c.method);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "GET, HEAD");
    }
  }
}

TEST_F(AdminListener, ListensOnlyOnTheAddressItNames) {
  // 127.0.0.2 is this machine too, but not the address the admin URL names.
  EXPECT_ANY_THROW(THttpTestClient(host.adminPort, "127.0.0.2"));
  // The same address works on the servers' port, so the refusal above comes from the admin
  // listener and not from a machine without 127.0.0.2.
  EXPECT_NO_THROW(THttpTestClient(host.port, "127.0.0.2"));
}

TEST_F(AdminListener, MetricsCountTheRequestsMade) {
  // Counters add up from the start of the process, so the test compares readings taken before and
  // after its own requests.
  const auto before = ParsedMetrics();
  if (skipped) GTEST_SKIP() << "python3-prometheus-client is not installed";
  THttpTestClient client(host.port);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(client
                  .Request("POST", "/kw/ops/auth/AuthService/VerifyVersion", {{"Content-Type", "application/json"}},
                           R"({"ClientVersion":"1"})")
                  .Status,
              200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(client.Request("GET", "/kw/ops/auth/NoSuchService/x").Status / 100, 4);
  // A failed database check counts as a connection failure.
  host.process.WriteIni(DbIni("127.0.0.1:" + std::to_string(kwtest::FreeTcpPort())));
  ASSERT_EQ(host.Admin("/ready").Status, 503);

  auto after = ParsedMetrics();
  // A series missing from the first reading counts as 0. Looking up a missing key in `after`
  // inserts it as 0, which is why that map is not const.
  const auto delta = [&](const std::string& key) { return after[key] - (before.count(key) ? before.at(key) : 0.0); };
  EXPECT_EQ(delta("kestrelwick_http_requests_total{code=2xx,server=auth}"), 3);
  EXPECT_EQ(delta("kestrelwick_http_requests_total{code=4xx,server=auth}"), 2);
  EXPECT_EQ(delta("kestrelwick_http_requests_total{code=5xx,server=auth}"), 0);
  // 3 version checks and 2 unknown paths make 5: durations are recorded whatever the status, and
  // the +Inf bucket holds every observation, so it equals the count.
  EXPECT_EQ(delta("kestrelwick_http_request_duration_seconds_count{server=auth}"), 5);
  EXPECT_EQ(delta("kestrelwick_http_request_duration_seconds_bucket{le=+Inf,server=auth}"), 5);
  EXPECT_GT(after["kestrelwick_http_request_duration_seconds_sum{server=auth}"], 0);
  EXPECT_EQ(after["kestrelwick_http_requests_in_flight{server=auth}"], 0);
  EXPECT_EQ(delta("kestrelwick_db_connect_failures_total{}"), 1);
  // This test's client connection is still open.
  EXPECT_GE(after["kestrelwick_http_open_connections{}"], 1);
  const double now = static_cast<double>(std::time(nullptr));
  // Both sides are seconds since the epoch. One second of slack allows for rounding; the lower
  // bound of 600 s catches a value in another unit or from another clock.
  EXPECT_LE(after["process_start_time_seconds{}"], now + 1);
  EXPECT_GT(after["process_start_time_seconds{}"], now - 600);
}

// A fresh token passes with either configured secret; a token that is too old or signed with an
// unknown secret does not.
TEST(SecretRotation, TheApiAcceptsTokensOfThePreviousSecretOnly) {
  const std::string current = "the secret in use now, long enough for HS256";
  const std::string previous = "the secret used until yesterday, also long enough";
  THost host;
  host.WriteConfig("", R"(,"jwtTokenSecret":")" + current + R"(","jwtPreviousTokenSecret":")" + previous + "\"");
  host.process.Start();
  ASSERT_TRUE(host.process.WaitForLine(kwtest::StartsWith("ApiServer started at: ")))
      << host.process.Stdout() << host.process.Stderr();
  EXPECT_EQ(host.process.Stdout().find(previous), std::string::npos) << "the previous secret reached the log";

  struct TCase {
    const char* what;
    std::string secret;
    std::int64_t age;  // seconds since the token was issued
    int status;
    std::string bodyStart;
  };
  // The age counts back from now, so lifetime plus 5 gives a token that ran out 5 s ago. Its
  // secret is known, so the refusal must speak of the claims, while the unknown secret must be
  // refused over the signature.
  const std::int64_t day = Jws::LoginTokenLifetimeSeconds;
  for (const TCase& c : {TCase{"current", current, 0, 200, ""}, TCase{"previous", previous, 0, 200, ""},
                         TCase{"previous, expired", previous, day + 5, 401, "JWT (claims: "},
                         TCase{"unknown", "a secret this server never had, long enough too", 0, 401,
                               "JWS signature is invalid: "}}) {
    const std::string token = Jws::BuildLoginToken({{"user_id", "U1"}}, std::time(nullptr) - c.age, c.secret);
    THttpTestClient client(host.port);
    const auto r = client.Request("POST", "/kw/ops/api/ApiService/TestApi",
                                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                  R"({"messageText":"x"})");
    EXPECT_EQ(r.Status, c.status) << c.what << ": " << r.Body;
    if (c.status != 200) {
      EXPECT_EQ(r.Body.rfind(c.bodyStart, 0), 0u) << c.what << ": " << r.Body;
    }
  }
}

}  // namespace
