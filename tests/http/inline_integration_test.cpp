// Requests answered on the I/O thread beside those handed to workers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <thread>

#include "HostProcess.h"
#include "HttpClient.h"
#include "TestGate.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"

namespace {

// /x/block waits on a worker until released; /x/inline/... is answered on the I/O thread:
// "big" with 24 MiB, "file" with a temporary file of 24 MiB, anything else with its path.
struct TMixedServer {
  TMixedServer() : dispatcher("http://+:0/x", THttpChain({}, [this](THttpContext& c) { Serve(c); })) {
    char name[] = "/tmp/kw_inline_XXXXXX";
    fd = mkstemp(name);
    unlink(name);
    fileBytes.resize(24 << 20);
    for (std::size_t i = 0; i < fileBytes.size(); ++i) fileBytes[i] = static_cast<char>('a' + i % 23);
    if (write(fd, fileBytes.data(), fileBytes.size()) != static_cast<ssize_t>(fileBytes.size())) std::abort();
    dispatcher.SetInlineRequests([](const THttpRequest& r) { return r.Path.rfind("/x/inline/", 0) == 0; });
    dispatcher.Settings().WorkerThreads = 1;
    dispatcher.Settings().IoThreads = 1;
    dispatcher.Start();
  }
  ~TMixedServer() {
    Release();
    dispatcher.Stop();
    close(fd);
  }

  void Serve(THttpContext& c) {
    auto& r = c.Response();
    const std::string& path = c.Request().Path;
    if (path == "/x/block") {
      blocked.Open();
      released.Wait();
    }
    r.SetStatus(200);
    if (path == "/x/inline/big") {
      r.Send("application/octet-stream", fileBytes);
    } else if (path == "/x/inline/file") {
      r.SetContentType("application/octet-stream");
      r.SetContentLength(fileBytes.size());
      r.WriteFile(fd, 0, fileBytes.size());
      r.End();
    } else {
      r.Send("text/plain", path);
    }
  }
  void WaitBlocked() { blocked.Wait(); }
  void Release() { released.Open(); }

  kwtest::TGate blocked, released;
  int fd = -1;
  std::string fileBytes;
  THttpDispatcher dispatcher;
};

}  // namespace

TEST(HttpInline, InlineAnswersDoNotWaitForBusyWorkers) {
  TMixedServer server;
  THttpTestClient busy(server.dispatcher.Port());
  busy.SendRequest("GET", "/x/block");
  server.WaitBlocked();
  // The only worker is taken; the listener's own 404 and the inline path still answer.
  THttpTestClient client(server.dispatcher.Port());
  EXPECT_EQ(client.Request("GET", "/x/inline/doc").Body, "/x/inline/doc");
  EXPECT_EQ(client.Request("GET", "/elsewhere").Status, 404);
  server.Release();
  EXPECT_EQ(busy.ReadResponse().Body, "/x/block");
  EXPECT_EQ(client.Request("GET", "/x/worker").Body, "/x/worker");
}

TEST(HttpInline, LargeInlineAnswersReachASlowReaderWholeWithoutStallingOthers) {
  TMixedServer server;
  for (const char* path : {"/x/inline/big", "/x/inline/file"}) {
    THttpTestClient slow(server.dispatcher.Port());
    // Two answers pipelined, so the second waits behind what the socket has not yet taken.
    slow.SendRaw(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\nGET /x/inline/after HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Meanwhile the one I/O thread still serves another connection.
    THttpTestClient other(server.dispatcher.Port());
    EXPECT_EQ(other.Request("GET", "/x/inline/quick").Body, "/x/inline/quick") << path;
    const auto answer = slow.ReadResponse();
    EXPECT_EQ(answer.Status, 200) << path;
    EXPECT_TRUE(answer.Body == server.fileBytes) << path << ": " << answer.Body.size() << " bytes";
    EXPECT_EQ(slow.ReadResponse().Body, "/x/inline/after") << path;
  }
}

TEST(HostLimits, OpenFileSoftLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The child starts with a low soft limit, inherited from here.
  rlimit low = own;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  kwtest::THostProcess host;
  const int port = kwtest::FreeTcpPort();
  host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/kw\"}");
  host.Start();
  setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("AuthServer started at: "))) << host.Stdout() << host.Stderr();
  std::ifstream limits("/proc/" + std::to_string(host.Pid()) + "/limits");
  std::string line, found;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) found = line;
  std::istringstream fields(found.substr(std::string("Max open files").size()));
  std::uint64_t soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, own.rlim_max) << found;
  EXPECT_EQ(hard, own.rlim_max) << found;
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0);
}

namespace {

// UBSan's type check reads memory through a pipe it opens on the spot; with no descriptor left
// it takes a sound object for a broken one and ends the process. Such a run says nothing.
bool SanitizerFailedForLackOfDescriptors(const std::string& AStderr) {
  return AStderr.find("invalid vptr") != std::string::npos &&
         AStderr.find("memory cannot be printed") != std::string::npos;
}

// One run: accepts refused for about 2.5 s, then descriptors back. AInconclusive is set when
// the sanitizer, not the server, ended it.
void RefuseAcceptsForAWhile(bool& AInconclusive) {
  kwtest::THostProcess host;
  const int port = kwtest::FreeTcpPort();
  host.WriteIni("[Settings]\nmemoLogLevel=2\n");
  host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/kw\"}");
  // Most of those false alarms are suppressed here; one on an object whose type cannot be read
  // is not, which is why the caller runs this again.
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  host.SetEnv("UBSAN_OPTIONS", std::string(ubsan ? ubsan : "") + ":suppressions=" + host.WriteFile("ubsan.supp", "vptr:*\n"));
  host.Start();
  ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("AuthServer started at: "))) << host.Stdout() << host.Stderr();

  // No descriptor left for a connection: a new one takes the lowest free number, so a limit at
  // that number refuses every accept (those already open stay).
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host.Pid()) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  rlim_t lowestFree = 0;
  while (open.count(static_cast<int>(lowestFree))) ++lowestFree;
  rlimit normal{};
  ASSERT_EQ(prlimit(host.Pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
  const rlimit tight{lowestFree, normal.rlim_max};
  ASSERT_EQ(prlimit(host.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  const auto refused = kwtest::Contains("accepting a connection failed: Too many open files");
  std::vector<std::unique_ptr<THttpTestClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<THttpTestClient>(port));
  const bool refusedOnce = host.WaitForLineIndex(refused, 0, std::chrono::seconds(10)).has_value();
  // The listener retries ten times a second; a line per attempt would give about 25 here.
  if (refusedOnce) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto lines = host.Lines();
  const auto count = std::count_if(lines.begin(), lines.end(), refused);

  // With descriptors back, the waiting connections are taken and served.
  const bool restored = prlimit(host.Pid(), RLIMIT_NOFILE, &normal, nullptr) == 0;
  int status = 0;
  try {
    status = clients.back()->Request("GET", "/kw/auth/openapi/swagger.json").Status;
  } catch (const std::exception&) {
  }
  clients.clear();
  host.Signal(SIGTERM);
  const int exitStatus = host.WaitForExit();
  if (SanitizerFailedForLackOfDescriptors(host.Stderr())) {
    AInconclusive = true;
    return;
  }
  ASSERT_TRUE(refusedOnce) << host.Stdout() << host.Stderr();
  EXPECT_GE(count, 2) << host.Stdout();
  EXPECT_LE(count, 4) << host.Stdout();
  EXPECT_TRUE(restored) << host.Stderr();
  EXPECT_EQ(status, 200) << host.Stderr();
  EXPECT_EQ(exitStatus, 0) << host.Stderr();
}

}  // namespace

TEST(HostLimits, AcceptsRefusedForLackOfDescriptorsAreLoggedOnceASecond) {
  for (int run = 0; run < 3; ++run) {
    bool inconclusive = false;
    RefuseAcceptsForAWhile(inconclusive);
    if (!inconclusive) return;
  }
  GTEST_SKIP() << "the sanitizer's type check failed for lack of descriptors in every run";
}
