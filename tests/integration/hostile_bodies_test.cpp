// Request bodies sized to run the server out of memory: eight concurrent version checks with
// 8 MiB of JSON each. Whether refused by the body limit or read in full under a raised one,
// the process's peak memory stays a small multiple of the bodies, and a client on another
// address is served meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HostProcess.h"
#include "HttpClient.h"
#include "RawClient.h"

namespace {

using namespace std::chrono_literals;

// {"ClientVersion":"1.0.0","x":[1,1,...]}: a value the parser must take apart item by item.
std::string ManyItemsBody(std::size_t bytes) {
  std::string body = R"({"ClientVersion":"1.0.0","x":[1)";
  body.reserve(bytes);
  while (body.size() + 4 < bytes) body += ",1";
  return body + "]}";
}

}  // namespace

TEST(HostileBodies, BigJsonBodiesLeaveMemoryBoundedAndOthersServed) {
  constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;
  constexpr int kClients = 8;
  const std::string body = ManyItemsBody(kBodyBytes);
  struct TCase {
    const char* name;
    std::string ini;
    int status;
    std::uint64_t boundKiB;  // growth of peak memory
  };
  const TCase cases[] = {
      // Refused before the body is read.
      {"default limit", "", 413, 32 * 1024},
      // Read and bound: the bodies themselves and little more each.
      {"limit raised to 16 MiB", "[Settings]\nauthMaxBodyBytes=16777216\n", 200,
       3 * kClients * kBodyBytes / 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwtest::THostProcess host;
    const auto port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host.WriteIni(c.ini);
    host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/h"})");
    host.WriteFile("static/x.txt", "x");
    // A small quarantine for freed memory, so that resident memory follows what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    host.SetEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
    host.Start();
    for (const char* server : {"Auth", "App"})
      ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith(std::string(server) + " server module listening at")))
          << host.Stdout();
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
          statuses[i] = client.Request("POST", "/h/auth/AuthService/VerifyVersion",
                                       {{"Content-Type", "application/json"}}, body).Status;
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
      // Generous for a loaded sanitizer build; a starved server takes many seconds.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the other client waited";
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
