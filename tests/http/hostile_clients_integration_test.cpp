// The real binary with its default limits against clients that misbehave: many idle kept-alive
// connections, headers sent a byte a second, bodies and answers abandoned half-way, oversized
// headers and bodies. Another client must still be served and memory must stay bounded.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <thread>

#include "HostProcess.h"
#include "HttpClient.h"
#include "RawClient.h"

namespace {

using namespace std::chrono_literals;

// Reads until the text ends with tail; false when the server closed first.
bool ReadUntilEnd(int fd, std::string_view tail) {
  std::string got;
  char buf[4096];
  while (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

class FaultClients : public ::testing::Test {
protected:
  void SetUp() override {
    fdLimit = kwtest::RaiseDescriptorLimit();

    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/c"})");
    host.WriteFile("static/x.txt", "x");
    host.WriteFile("static/big.bin", std::string(4 * 1024 * 1024, 'b'));
    // A small quarantine for freed memory, so that resident memory follows what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    host.SetEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
    host.Start();
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("App server module listening at"))) << host.Stdout();
  }

  // Another client, on a connection of its own, gets its file.
  void ExpectServed(const char* when) {
    THttpTestClient client(port);
    const auto r = client.Request("GET", "/c/app/x.txt");
    EXPECT_EQ(r.Status, 200) << when;
    EXPECT_EQ(r.Body, "x") << when;
  }

  kwtest::THostProcess host;
  std::uint16_t port = 0;
  rlim_t fdLimit = 0;
  static constexpr std::string_view kGet = "GET /c/app/x.txt HTTP/1.1\r\nHost: h\r\n\r\n";
};

}  // namespace

TEST_F(FaultClients, MisbehavingClientsLeaveOthersServedAndMemoryBounded) {
  ExpectServed("at start");

  // Idle kept-alive connections, each after one answered request.
  const std::size_t idleCount = std::min<std::size_t>(2000, fdLimit > 400 ? (fdLimit - 200) / 2 : 0);
  std::vector<int> idle;
  for (std::size_t i = 0; i < idleCount; ++i) {
    const int fd = kwtest::ConnectRaw(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    ASSERT_TRUE(kwtest::SendAll(fd, kGet) && ReadUntilEnd(fd, "\r\n\r\nx")) << "connection " << i;
  }
  RecordProperty("IdleConnections", std::to_string(idle.size()));
  ExpectServed("beside the idle connections");

  // Headers a byte a second, for as long as the rest of the test takes.
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 4; ++i)
    slow.emplace_back([&] {
      const int fd = kwtest::ConnectRaw(port);
      for (std::size_t b = 0; fd >= 0 && !done && b < kGet.size(); ++b) {
        if (!kwtest::SendAll(fd, kGet.substr(b, 1))) break;
        for (int w = 0; w < 10 && !done; ++w) std::this_thread::sleep_for(100ms);
      }
      if (fd >= 0) close(fd);
    });

  struct TCase {
    const char* name;
    std::string send;
    std::size_t readBytes;  // then the client closes
  };
  const std::string bigBody = "POST /c/auth/AuthService/Login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                              "Content-Length: 8000000\r\n\r\n" + std::string(4 * 1024 * 1024, '{');
  const TCase cases[] = {
      {"gone mid-body", bigBody, 0},
      {"gone mid-answer", "GET /c/app/big.bin HTTP/1.1\r\nHost: h\r\n\r\n", 1024},
      {"oversized header", "GET /c/app/x.txt HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(200 * 1024, 'h') + "\r\n\r\n",
       64},
      {"oversized body announced",
       "POST /c/auth/AuthService/Login HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n{", 64},
      {"oversized chunked body",
       "POST /c/auth/AuthService/Login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n" +
           std::string(2 * 1024 * 1024, '{'),
       64},
  };
  // Round 0 warms up; the rounds after it abandon about 100 MB, which a leak would keep.
  std::uint64_t startRss = 0;
  for (int round = 0; round < 17; ++round) {
    if (round == 1) startRss = kwtest::RssKiB(host.Pid());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int fd = kwtest::ConnectRaw(port);
      ASSERT_GE(fd, 0);
      kwtest::SendAll(fd, c.send);  // the server may close before taking it all
      std::size_t got = 0;
      char buf[1024];
      while (got < c.readBytes) {
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, c.readBytes - got), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // An abortive close, as a client that crashed or lost its network leaves it.
      const linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
      if (round == 0) ExpectServed(c.name);
    }
  }
  ExpectServed("after the abandoned requests");

  // The idle connections were kept and still work.
  for (std::size_t i = 0; i < idle.size(); i += std::max<std::size_t>(1, idle.size() / 20))
    EXPECT_TRUE(kwtest::SendAll(idle[i], kGet) && ReadUntilEnd(idle[i], "\r\n\r\nx")) << "idle connection " << i;

  const std::uint64_t endRss = kwtest::RssKiB(host.Pid());
  RecordProperty("RssStartKiB", std::to_string(startRss));
  RecordProperty("RssEndKiB", std::to_string(endRss));
  EXPECT_LT(endRss, startRss + 64u * 1024u) << "from " << startRss << " KiB to " << endRss << " KiB";

  done = true;
  for (auto& t : slow) t.join();
  for (const int fd : idle) close(fd);
  ExpectServed("at the end");
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
}
