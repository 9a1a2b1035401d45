// Request bodies against the real binary: each operation's own limit, and bodies sized to run
// the server out of memory, eight concurrent calls with 8 MiB of JSON each. Whether refused by
// a limit or read in full under a raised one, the process's peak memory stays a small multiple
// of the bodies, and a client on another address is served meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "HostProcess.h"
#include "HttpClient.h"
#include "RawClient.h"
#include "http/Http.Jws.h"

namespace {

using namespace std::chrono_literals;

const std::string kSecret = "bodies_test_secret_0123456789_abcdefgh";

// {"<member>":"1.0.0","x":[1,1,...]}: a value the parser must take apart item by item.
std::string ManyItemsBody(const std::string& member, std::size_t bytes) {
  std::string body = "{\"" + member + R"(":"1.0.0","x":[1)";
  body.reserve(bytes);
  while (body.size() + 4 < bytes) body += ",1";
  return body + "]}";
}

// Starts the servers under /h on a free port with the settings ini; the port.
std::uint16_t StartHost(kwtest::THostProcess& host, const std::string& ini) {
  const auto port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
  host.WriteIni(ini);
  host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/h","jwtTokenSecret":")" + kSecret +
                 R"("})");
  host.WriteFile("static/x.txt", "x");
  return port;
}

bool WaitForServers(kwtest::THostProcess& host) {
  for (const char* server : {"Auth", "Api", "App"})
    if (!host.WaitForLine(kwtest::StartsWith(std::string(server) + " server module listening at"))) return false;
  return true;
}

// A JSON body of exactly bytes: the members, then a member "pad" filling the rest.
std::string PaddedBody(const std::string& members, std::size_t bytes) {
  const std::string head = "{" + members + (members.empty() ? "" : ",") + R"("pad":")";
  return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
}

}  // namespace

// Each operation takes the longest body its texts can honestly make, whatever its server's
// limit; a path without an operation takes the server's. A declared length over the limit is
// refused before a byte of the body is sent.
TEST(HostileBodies, EachOperationTakesWhatItsTextsCanHold) {
  kwtest::THostProcess host;
  const auto port = StartHost(host, "");
  host.Start();
  ASSERT_TRUE(WaitForServers(host)) << host.Stdout();
  struct TCase {
    std::string target;
    std::string members;
    std::size_t bytes;
    int status;  // without a token, and with the pad no parameter
  };
  constexpr std::size_t KiB = 1024;
  const TCase cases[] = {
      // Three ids of 7, 7 and 64 characters.
      {"/h/auth/AuthService/Login", "", 2 * KiB, 400},
      {"/h/auth/AuthService/Login", "", 2 * KiB + 1, 413},
      {"/h/auth/AuthService/VerifyVersion", R"("ClientVersion":"1.0.0")", 1 * KiB, 200},
      {"/h/auth/AuthService/VerifyVersion", R"("ClientVersion":"1.0.0")", 1 * KiB + 1, 413},
      {"/h/auth/AuthService/verifyversion", R"("ClientVersion":"1.0.0")", 1 * KiB + 1, 413},
      {"/h/auth/AuthService/Nothing", "", 16 * KiB, 404},
      {"/h/auth/AuthService/Nothing", "", 16 * KiB + 1, 413},
      {"/h/api/ApiService/GetTaskItems", "", 1 * KiB, 401},
      {"/h/api/ApiService/GetTaskItems", "", 1 * KiB + 1, 413},
      // The server's 64 KiB would take it; the operation's own limit does not.
      {"/h/api/ApiService/GetTaskItems", "", 17 * KiB, 413},
      {"/h/api/ApiService/SaveTaskRow", "", 35 * KiB, 401},
      {"/h/api/ApiService/SaveTaskRow", "", 35 * KiB + 1, 413},
      // A text of any length: the server's limit.
      {"/h/api/ApiService/TestApi", "", 17 * KiB, 401},
      {"/h/api/ApiService/TestApi", "", 64 * KiB, 401},
      {"/h/api/ApiService/TestApi", "", 64 * KiB + 1, 413},
      {"/h/api/ApiService/Nothing", "", 64 * KiB + 1, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.bytes));
    THttpTestClient client(port);
    if (c.status == 413) {
      client.SendRaw("POST " + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(c.bytes) + "\r\n\r\n");
      EXPECT_EQ(client.ReadResponse().Status, 413);
      continue;
    }
    const auto r =
        client.Request("POST", c.target, {{"Content-Type", "application/json"}}, PaddedBody(c.members, c.bytes));
    EXPECT_EQ(r.Status, c.status) << r.Body;
  }
  // A chunked body is cut where it passes its operation's limit.
  THttpTestClient client(port);
  client.SendRaw("POST /h/auth/AuthService/VerifyVersion HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "800\r\n" + PaddedBody(R"("ClientVersion":"1.0.0")", 2048) + "\r\n0\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().Status, 413);
}

TEST(HostileBodies, BigJsonBodiesLeaveMemoryBoundedAndOthersServed) {
  constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;
  constexpr int kClients = 8;
  const std::string token = Jws::BuildLoginToken({{"user_id", "U1"}}, std::time(nullptr), kSecret);
  struct TCase {
    const char* name;
    std::string ini;
    std::string target;
    std::string body;
    int status;
    std::uint64_t boundKiB;  // growth of peak memory
  };
  const std::string versionBody = ManyItemsBody("ClientVersion", kBodyBytes);
  const TCase cases[] = {
      // Refused before the body is read.
      {"default limit", "", "/h/auth/AuthService/VerifyVersion", versionBody, 413, 32 * 1024},
      // The version check's own limit holds under any server limit.
      {"server limit raised to 16 MiB", "[Settings]\nauthMaxBodyBytes=16777216\n", "/h/auth/AuthService/VerifyVersion",
       versionBody, 413, 32 * 1024},
      // Read and bound: the bodies themselves and little more each. TestApi takes a text of any
      // length, so the server's limit is its own.
      {"limit raised to 16 MiB", "[Settings]\napiMaxBodyBytes=16777216\n", "/h/api/ApiService/TestApi",
       ManyItemsBody("messageText", kBodyBytes), 200, 3 * kClients * kBodyBytes / 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwtest::THostProcess host;
    const auto port = StartHost(host, c.ini);
    // A small quarantine for freed memory, so that resident memory follows what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    host.SetEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
    host.Start();
    ASSERT_TRUE(WaitForServers(host)) << host.Stdout();
    {
      THttpTestClient warm(port);
      ASSERT_EQ(warm.Request("GET", "/h/app/x.txt").Status, 200);
    }
    const std::uint64_t before = kwtest::PeakRssKiB(host.Pid());

    std::atomic<int> running{kClients};
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> attackers;
    for (int i = 0; i < kClients; ++i)
      attackers.emplace_back([&, i] {
        try {
          THttpTestClient client(port);
          statuses[i] = client.Request("POST", c.target,
                                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                       c.body)
                            .Status;
        } catch (const std::exception&) {
          statuses[i] = -1;  // closed while sending: only a refusal may do that
        }
        --running;
      });

    // Someone else, from another address, while the bodies arrive.
    int served = 0;
    while (running > 0) {
      THttpTestClient other(port, "127.0.0.2");
      const auto start = std::chrono::steady_clock::now();
      const auto r = other.Request("GET", "/h/app/x.txt");
      EXPECT_EQ(r.Status, 200);
      // Well under a second on a quiet machine; the bound is for a sanitizer build sharing the
      // machine with the whole suite. A starved server keeps a client far longer.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the other client waited";
      ++served;
      std::this_thread::sleep_for(50ms);
    }
    for (auto& t : attackers) t.join();
    RecordProperty(std::string(c.name) + " bystander answers", served);

    for (const int status : statuses) {
      if (c.status == 413 && status == -1) continue;
      EXPECT_EQ(status, c.status);
    }
    const std::uint64_t grown = kwtest::PeakRssKiB(host.Pid()) - before;
    RecordProperty(std::string(c.name) + " peak growth KiB", std::to_string(grown));
    EXPECT_LT(grown, c.boundKiB) << "peak memory grew by " << grown << " KiB";
  }
}
