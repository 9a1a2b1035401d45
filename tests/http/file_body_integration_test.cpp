// File bodies handed to the connection as files (sendfile) obey the same write deadlines as
// bytes written from memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>

#include "HttpClient.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"

namespace {

// Serves a sparse 1 GiB file in 1 MiB pieces and tells how the answer ended.
class TFileAnswer {
public:
  // Inline: the handler runs on the connection's thread, and what the socket does not take at
  // once is kept for later.
  explicit TFileAnswer(bool inlineAnswer = false) {
    char path[] = "/tmp/kw_filebody_XXXXXX";
    FFd = mkstemp(path);
    if (FFd < 0) throw std::runtime_error("mkstemp failed");
    unlink(path);
    if (ftruncate(FFd, kSize) != 0) throw std::runtime_error("ftruncate failed");
    FDispatcher.SetBaseUrl("http://+:0/x");
    if (inlineAnswer) FDispatcher.SetInlineRequests([](const THttpRequest&) { return true; });
    FDispatcher.SetChain(THttpChain({}, [this](THttpContext& c) {
      c.Response().SetStatus(200);
      c.Response().SetContentType("application/octet-stream");
      c.Response().SetContentLength(kSize);
      try {
        for (std::uint64_t offset = 0; offset < kSize; offset += kPiece) c.Response().WriteFile(FFd, offset, kPiece);
        FOutcome.set_value("finished");
      } catch (const std::exception&) {
        FOutcome.set_value("failed");
        throw;
      }
    }));
  }
  ~TFileAnswer() {
    FDispatcher.Stop();
    close(FFd);
  }

  THttpServerSettings& Settings() { return FDispatcher.Settings(); }
  std::uint16_t Start() {
    FDispatcher.Start();
    return FDispatcher.Port();
  }
  // "finished" or "failed"; empty when the worker is still writing after a minute.
  std::string Outcome() {
    auto result = FOutcome.get_future();
    return result.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? result.get() : std::string();
  }

private:
  static constexpr std::uint64_t kSize = 1ull << 30;
  static constexpr std::size_t kPiece = 1 << 20;
  int FFd = -1;
  std::promise<std::string> FOutcome;
  THttpDispatcher FDispatcher;
};

}  // namespace

namespace {

// Reads what the server sends, pausing after each read, until it closes or the limit passes;
// the bytes read, or nullopt when the connection was still open at the limit.
std::optional<std::uint64_t> ReadUntilClosed(THttpTestClient& client, std::chrono::milliseconds pause,
                                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    total += client.Socket().read_some(boost::asio::buffer(buffer), ec);
    if (ec) return total;
    std::this_thread::sleep_for(pause);
  }
  return std::nullopt;
}

}  // namespace

// The worker hands the whole file to the connection at once; the connection gives up on a
// client that reads nothing once the write timeout has passed.
TEST(HttpFileBody, AClientThatStopsReadingIsCutOffWithoutHoldingTheWorker) {
  TFileAnswer answer;
  answer.Settings().WriteTimeout = std::chrono::milliseconds(300);
  THttpTestClient client(answer.Start());
  // Connected and silent: never reads a byte of the gigabyte while the timeout passes.
  client.SendRequest("GET", "/x");
  EXPECT_EQ(answer.Outcome(), "finished");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto read = ReadUntilClosed(client, std::chrono::milliseconds(0));
  ASSERT_TRUE(read.has_value()) << "the connection is still writing";
  EXPECT_LT(*read, 1ull << 30);
}

TEST(HttpFileBody, AClientBelowTheMinimumRateIsCutOff) {
  TFileAnswer answer;
  answer.Settings().WriteTimeout = std::chrono::seconds(2);
  answer.Settings().MinSendRate = 32 * 1024 * 1024;
  THttpTestClient client(answer.Start());
  client.SendRequest("GET", "/x");
  // Reads steadily at about a tenth of the minimum rate: each single wait for room is short.
  const auto read = ReadUntilClosed(client, std::chrono::milliseconds(20));
  ASSERT_TRUE(read.has_value()) << "the connection is still writing to a client below the minimum rate";
  EXPECT_LT(*read, 1ull << 30);
}

TEST(HttpFileBody, AClientLeavingMidBodyEndsOnlyItsAnswer) {
  // This test program leaves SIGPIPE at its default, which would end it.
  TFileAnswer answer;
  {
    THttpTestClient client(answer.Start());
    client.SendRequest("GET", "/x");
    std::vector<char> buffer(256 * 1024);
    boost::asio::read(client.Socket(), boost::asio::buffer(buffer));
    // Unread bytes on close make the kernel reset the connection.
  }
  // Whether the worker or the connection's thread met the reset, it ended that answer, not
  // the process.
  EXPECT_FALSE(answer.Outcome().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(HttpFileBody, AFileKeptForLaterHoldsOneDescriptor) {
  const auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  TFileAnswer answer(true);
  THttpTestClient client(answer.Start());
  const auto before = openFiles();
  // Silent: the socket fills at once and the rest of the gigabyte waits, piece after piece.
  client.SendRequest("GET", "/x");
  ASSERT_EQ(answer.Outcome(), "finished");
  // One copy of the file's descriptor and the accepted socket; a copy per piece would be a
  // thousand.
  EXPECT_LE(openFiles() - before, 16);
}
