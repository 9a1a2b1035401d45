// A stop under load: SIGTERM lets every request already received finish, closes idle
// connections at once and exits 0; past the drain deadline what still runs is logged.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/beast/http/error.hpp>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "http/Http.Jws.h"

namespace {

const std::string kSecret = "the drain test's secret, long enough for HS256";
constexpr std::size_t kBigFileBytes = 16u << 20;  // well beyond the socket buffers

// A raw connection, so a test can stop reading half-way through an answer.
class TRawConnection {
public:
  explicit TRawConnection(int port) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd < 0 || connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~TRawConnection() { close(FFd); }

  void Send(const std::string& bytes) {
    if (write(FFd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
  }
  // Reads until the head is in; returns it, the body bytes read so far stay in Body.
  std::string ReadHead() {
    while (FHead.empty()) {
      if (!ReadSome()) return {};
      const auto end = Body.find("\r\n\r\n");
      if (end != std::string::npos) {
        FHead = Body.substr(0, end + 4);
        Body.erase(0, end + 4);
      }
    }
    return FHead;
  }
  // Reads until the peer closes (or nothing comes for the limit); Body then holds everything
  // after the first head.
  void ReadToEnd(int limitMs = 60000) {
    while (ReadSome(limitMs)) {
    }
  }
  // Whether the peer closed the connection within the limit, with nothing more sent.
  bool ClosedWithin(int limitMs) {
    char c;
    pollfd p{FFd, POLLIN, 0};
    return poll(&p, 1, limitMs) == 1 && read(FFd, &c, 1) == 0;
  }

  std::string Body;

private:
  bool ReadSome(int limitMs = 60000) {
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1) return false;
    char buf[65536];
    const ssize_t n = read(FFd, buf, sizeof buf);
    if (n <= 0) return false;
    Body.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int FFd = -1;
  std::string FHead;
};

class Drain : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kwtest::ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
    files = host.Folder() / "files";
    std::filesystem::create_directories(files);
    std::ofstream(files / "big.bin", std::ios::binary) << std::string(kBigFileBytes, 'k');
    std::ofstream(files / "small.txt", std::ios::binary) << "small";
  }

  void StartHost(const std::string& settings = "") {
    host.WriteIni(kwtest::TestIniText(db, settings));
    host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/kw/ops","jwtTokenSecret":")" + kSecret +
                   R"(","webAppFolder":")" + files.string() + R"("})");
    host.Start();
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("ApiServer started at: "))) << host.Stdout() << host.Stderr();
  }

  static std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  TDbConnection db;
  kwtest::THostProcess host;
  int port = kwtest::FreeTcpPort();
  std::filesystem::path files;
};

TEST_F(Drain, SigtermAnswersEveryRequestReceivedAndClosesIdleConnections) {
  StartHost();
  const std::string token = Jws::BuildLoginToken({{"user_id", "U1"}}, std::time(nullptr), kSecret);

  // Saves on kept-alive connections until the server closes them. An answer is either whole
  // or never begun: a connection closed before any byte of it carried a request the server
  // had not received yet.
  std::atomic<int> answered{0}, partial{0}, notOk{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t)
    load.emplace_back([&] {
      try {
        THttpTestClient client(static_cast<std::uint16_t>(port));
        const std::string item = kwtest::UniqueId('I');  // no such row: the update finds nothing
        for (;;) {
          const auto r = client.Request("POST", "/kw/ops/api/ApiService/SaveTaskRow",
                                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                        R"({"taskItemId":")" + item + R"(","taskId":"T","issue":"drain"})");
          ++answered;
          if (r.Status != 200) ++notOk;
          if (!r.KeepAlive) return;
        }
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::beast::http::error::partial_message) ++partial;
      } catch (const std::exception&) {
      }
    });
  while (answered < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // A download with a second request sent right behind it: both were received before the stop.
  TRawConnection download(port);
  download.Send(Get("/kw/ops/app/big.bin") + Get("/kw/ops/app/small.txt"));
  ASSERT_NE(download.ReadHead().find("Content-Length: " + std::to_string(kBigFileBytes)), std::string::npos);
  TRawConnection idle(port);
  idle.Send(Get("/kw/ops/app/nothing-here"));
  ASSERT_NE(idle.ReadHead().find("404"), std::string::npos);

  host.Signal(SIGTERM);
  EXPECT_TRUE(idle.ClosedWithin(10000)) << "an idle kept-alive connection is closed at once";
  // The download began before the stop and is answered in full; the request behind it is
  // answered too, saying that the connection closes, and then it does.
  download.ReadToEnd();
  ASSERT_GE(download.Body.size(), kBigFileBytes);
  EXPECT_EQ(download.Body.find_first_not_of('k'), kBigFileBytes);
  const std::string second = download.Body.substr(kBigFileBytes);
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
  EXPECT_NE(second.find("\r\nConnection: close\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\nsmall")) << second;
  for (auto& t : load) t.join();
  EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();

  EXPECT_EQ(partial, 0) << "answers cut short";
  EXPECT_EQ(notOk, 0);
  EXPECT_GT(answered, 40);
  // Nothing answers once the process has gone.
  EXPECT_ANY_THROW(TRawConnection{port});
}

TEST_F(Drain, DeadlineLogsTheRequestsStillRunningAndEnds) {
  StartHost("drainDeadlineSeconds=1");
  // A client that stops reading keeps its download running past any deadline.
  TRawConnection stalled(port);
  stalled.Send(Get("/kw/ops/app/big.bin?code=secret-login-code"));
  ASSERT_FALSE(stalled.ReadHead().empty());
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
  const auto lines = host.Lines();
  const auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text); };
  const auto first = at("Drain deadline of 1 s passed with 1 request(s) still running:");
  ASSERT_NE(first, lines.end()) << host.Stdout();
  EXPECT_EQ(*(first + 1), "-- still running: GET /kw/ops/app/big.bin");
  EXPECT_EQ(kwtest::LogLevelOf(host.RawLines()[static_cast<std::size_t>(first - lines.begin())]), 1);
  EXPECT_EQ(host.Stdout().find("secret-login-code"), std::string::npos);
}

}  // namespace
