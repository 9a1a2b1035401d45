// The real binary against clients that try to take the transport's resources from everybody
// else: request bodies held one byte short, connections held open from one address or
// filling the whole cap, answers to clients that never read. A bystander on another loopback
// address must still be served, and memory must stay within the budgets.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "HostCalls.h"
#include "RawClient.h"

namespace {

using namespace std::chrono_literals;
using namespace kwtest;

// Reads until the head of an answer is in; its status, or 0 when none came within the socket's
// receive limit.
int ReadStatus(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.find("\r\n\r\n") == std::string::npos) return 0;
  return std::stoi(got.substr(9, 3));
}

void SetTimeouts(int fd, timeval limit) {
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The status of the answer to one request sent on a new connection from source, or 0 when
// none came within three seconds: "within a second or two" is what a user waits for a page.
int StatusFrom(const char* source, std::uint16_t port, const std::string& request) {
  const int fd = ConnectRaw(port, source);
  if (fd < 0) return 0;
  SetTimeouts(fd, {3, 0});
  const int status = SendAll(fd, request) ? ReadStatus(fd) : 0;
  close(fd);
  return status;
}

// Whether the server closes the connection (or resets it) before the deadline; what it sends
// before is read and dropped.
bool ClosedByServer(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
}

// The highest resident memory of a process while it is sampled.
class TPeakRss {
public:
  explicit TPeakRss(pid_t APid) : FPid(APid), FThread([this] {
    while (!FStop) {
      FPeak = std::max(FPeak.load(), RssKiB(FPid));
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~TPeakRss() { Stop(); }
  std::uint64_t Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FPeak;
  }

private:
  pid_t FPid;
  std::atomic<bool> FStop{false};
  std::atomic<std::uint64_t> FPeak{0};
  std::thread FThread;
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"; }

std::string Post(const std::string& path, const std::string& body, const std::string& token = "",
                 const char* connection = "close") {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nConnection: " + connection +
         "\r\nContent-Type: application/json\r\n" + (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class FaultTransport : public ::testing::Test {
protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    // A small quarantine for freed memory, so that resident memory follows what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    host.SetEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
    host.WriteFile("static/x.txt", "x");
    database = ConnectTestDatabase(db);
  }

  // Starts the binary under /c with the [Settings] lines given, on the private database when
  // there is one.
  void Start(const std::string& settings, const std::string& moreConfig = "") {
    const std::string ini = database ? TestIniText(db, settings) : "[Settings]\nmemoLogLevel=5\n" + settings + "\n";
    port = StartHostAt(host, ini, "/c", moreConfig);
    ASSERT_NE(port, 0) << host.Stdout() << host.Stderr();
  }

  // The bystander on its own address gets a file and a small call answered.
  void ExpectBystanderServed(const char* when) {
    EXPECT_EQ(StatusFrom("127.0.0.2", port, Get("/c/app/x.txt")), 200) << when;
    EXPECT_EQ(StatusFrom("127.0.0.2", port, Post("/c/auth/AuthService/VerifyVersion", R"({"ClientVersion":"1"})")), 200)
        << when;
  }

  void Stop() {
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
  }

  bool database = false;
  TDbConnection db;
  THostProcess host;
  std::uint16_t port = 0;
};

}  // namespace

// 64 connections each send a declared 16 MiB body but its last byte, then stall.
TEST_F(FaultTransport, BodiesHeldOneByteShortStayWithinTheBudgetAndAreDroppedWhenTheyStall) {
  // The server's own body limit would refuse these before the budget is reached; TestApi's text
  // has no width, so that limit is the operation's too. Its token is checked once the body is in.
  Start("apiMaxBodyBytes=16777216");
  ExpectBystanderServed("at start");
  const std::uint64_t before = RssKiB(host.Pid());
  TPeakRss peak(host.Pid());

  constexpr std::size_t kBody = 16 * 1024 * 1024;
  const std::string head = "POST /c/api/ApiService/TestApi HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, ' ');
  constexpr int kClients = 64;
  std::vector<int> fds(kClients, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      fds[i] = ConnectRaw(port, "127.0.0.1");
      if (fds[i] < 0) return;
      SetTimeouts(fds[i], {20, 0});
      if (SendAll(fds[i], head)) SendAll(fds[i], body);  // a refused one is cut off mid-way
    });
  for (auto& t : clients) t.join();
  const auto stalled = std::chrono::steady_clock::now();
  ExpectBystanderServed("while the bodies are held");

  // Refused bodies are closed after their answer, stalled ones once a rate window passes
  // without a byte: all well before the 60 s the whole body may take.
  int closed = 0;
  for (const int fd : fds)
    if (fd >= 0 && ClosedByServer(fd, stalled + 15s)) ++closed;
  EXPECT_EQ(closed, kClients) << "connections still open 15 s after their bodies stalled";
  const std::uint64_t peakKiB = peak.Stop();
  for (const int fd : fds)
    if (fd >= 0) close(fd);

  // The body budget (256 MiB) and 64 MiB for everything else; holding them all takes 1 GiB.
  RecordProperty("RssBeforeKiB", std::to_string(before));
  RecordProperty("RssPeakKiB", std::to_string(peakKiB));
  EXPECT_LT(peakKiB, before + 320u * 1024u) << "from " << before << " KiB to a peak of " << peakKiB << " KiB";
  ExpectBystanderServed("after the attack");
  Stop();
}

namespace {

// Whether the server has closed the connection already; what it sent is left unread.
bool ClosedNow(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

const std::string kKeepAliveGet = "GET /c/app/x.txt HTTP/1.1\r\nHost: h\r\n\r\n";

// A connection from source that stays silent, or (keptAlive) makes one request first and then
// stays; -1 when the server would not have it.
int HeldConnection(const char* source, std::uint16_t port, bool keptAlive) {
  const int fd = ConnectRaw(port, source);
  if (fd < 0 || !keptAlive) return fd;
  SetTimeouts(fd, {5, 0});
  if (SendAll(fd, kKeepAliveGet) && ReadStatus(fd) == 200) return fd;
  close(fd);
  return -1;
}

}  // namespace

// 4,100 connections from one address, silent or kept alive after one request, as one client
// renewing them before their timeouts would hold them.
TEST_F(FaultTransport, ConnectionsFromOneAddressLeaveRoomForEverybodyElse) {
  // Loopback is no proxy here, so the address is capped like any client's.
  Start("trustedProxies=192.0.2.1");
  std::vector<int> fds;
  for (int i = 0; i < 4100; ++i) {
    const int fd = HeldConnection("127.0.0.1", port, i % 2 == 1);
    if (fd >= 0) fds.push_back(fd);
  }
  ExpectBystanderServed("beside 4,100 connections from one address");
  std::this_thread::sleep_for(500ms);
  const auto open = std::count_if(fds.begin(), fds.end(), [](int fd) { return !ClosedNow(fd); });
  EXPECT_EQ(open, 256) << "connections the address kept";
  for (const int fd : fds) close(fd);
  Stop();
}

// Connections from many addresses fill the whole cap: a new client still gets in, in place
// of the connection that has waited longest for a request, and /ready says why it is not.
TEST_F(FaultTransport, AtTheCapIdleConnectionsMakeRoomAndReadySaysSo) {
  if (!database) GTEST_SKIP() << "no database for /ready: eval \"$(scripts/db env)\"";
  const auto admin = static_cast<std::uint16_t>(FreeTcpPort());
  Start("trustedProxies=192.0.2.1\nmaxConnections=200\nmaxConnectionsPerAddress=50",
        ", \"adminUrl\": \"http://127.0.0.1:" + std::to_string(admin) + "/\"");
  ASSERT_TRUE(host.WaitForLine(StartsWith("Admin listener at"))) << host.Stdout();
  EXPECT_EQ(StatusFrom("127.0.0.1", admin, Get("/ready")), 200);

  std::vector<int> fds;
  const char* sources[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  for (int i = 0; i < 200; ++i) {
    const int fd = HeldConnection(sources[i / 50], port, i % 2 == 1);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  {
    const int fd = ConnectRaw(admin, "127.0.0.1");
    ASSERT_GE(fd, 0);
    SetTimeouts(fd, {5, 0});
    ASSERT_TRUE(SendAll(fd, Get("/ready")));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("auth server is at its connection cap"), std::string::npos) << answer;
  }

  ExpectBystanderServed("with every connection of the cap held");
  EXPECT_TRUE(ClosedByServer(fds.front(), std::chrono::steady_clock::now() + 2s)) << "the oldest idle connection";
  EXPECT_FALSE(ClosedNow(fds.back())) << "the newest idle connection";
  for (const int fd : fds) close(fd);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(StatusFrom("127.0.0.1", admin, Get("/ready")), 200);
  Stop();
}

// 66 connections ask TestApi to echo 6 MB with a 2 KiB receive buffer and never read: more
// than the 64 workers, each of which waited for its client before.
TEST_F(FaultTransport, ClientsThatNeverReadTheirAnswersHoldNoWorker) {
  if (!database) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  TLoadRows attacker, bystander;
  attacker.Insert(db);
  bystander.Insert(db);
  struct TCleanup {
    TDbConnection& Db;
    const TLoadRows& A;
    const TLoadRows& B;
    ~TCleanup() {
      A.Delete(Db);
      B.Delete(Db);
    }
  } cleanup{db, attacker, bystander};
  Start("apiMaxBodyBytes=8000000");  // room for the 6 MB echo
  const auto login = TCalls(port, "/c").Login(attacker);
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string request = Post("/c/api/ApiService/TestApi",
                                   json::serialize(json::object{{"messageText", std::string(6'000'000, 'e')}}),
                                   Token(login), "keep-alive");

  // One after another, so that the bodies stay well within their budget.
  const std::size_t from = host.LineCount();
  constexpr int kClients = 66;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(ConnectRaw(port, "127.0.0.1", 2048));
    SetTimeouts(fds.back(), {20, 0});
    EXPECT_TRUE(SendAll(fds.back(), request)) << "client " << i;
  }

  // Every call reaches a worker, though no answer is read.
  const auto calls = [&] {
    const auto lines = LinesSince(host, from);
    return std::count_if(lines.begin(), lines.end(),
                         [](const auto& line) { return line.second == "IApiService.TestApi called"; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (calls() < kClients && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls(), kClients);

  const std::string loginBody = json::serialize(
      json::object{{"userId", bystander.user}, {"taskId", bystander.task}, {"urlCode", bystander.code}});
  EXPECT_EQ(StatusFrom("127.0.0.2", port, Post("/c/auth/AuthService/Login", loginBody)), 200);
  for (const int fd : fds) close(fd);
  Stop();
}
