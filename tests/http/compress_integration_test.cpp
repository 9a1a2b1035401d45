// Compressed answers of the real binary: the Swagger UI files go in the gzip form made when the
// program was built, the browser client's files in one made once per version of the file, and
// a crowd asking for either never keeps another client waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "HostProcess.h"
#include "HttpClient.h"
#include "HttpTestUtil.h"
#include "RawClient.h"
#include "service/Http.SwaggerUi.h"
#include "webapp/App.FileServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Script-like text that compresses about as well as real code does.
std::string Script(std::size_t size, char seed) {
  std::string text;
  std::uint32_t state = static_cast<unsigned char>(seed);
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += "const v" + std::to_string(state >> 20) + " = f(" + seed + ", " + std::to_string(state % 977) + ");\n";
  }
  text.resize(size);
  return text;
}

class Compression : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    host = std::make_unique<kwtest::THostProcess>();
    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host->WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/z"})");
    host->WriteFile("static/settled.js", Script(4000, 's'));
    host->WriteFile("static/x.txt", "x");
    host->Start();
    for (const char* server : {"Auth", "App"})
      ASSERT_TRUE(host->WaitForLine(kwtest::StartsWith(std::string(server) + " server module listening at")))
          << host->Stdout();
  }
  static void TearDownTestSuite() {
    host->Signal(SIGINT);
    host->WaitForExit();
    host.reset();
  }

  static THttpTestResponse Get(const std::string& target, const THttpTestHeaders& headers = {},
                               const std::string& method = "GET") {
    THttpTestClient client(port);
    return client.Request(method, target, headers);
  }

  // Whether gzip is what the Accept-Encoding value asks for; the same table for both servers.
  struct TAccept {
    const char* header;  // nullptr: none
    bool gzip;
  };
  static constexpr TAccept kAccepts[] = {
      {nullptr, false},   {"gzip", true},          {"GZIP;q=0.3", true}, {"*", true},
      {"gzip;q=0", false}, {"deflate", false},     {"identity", false},  {"br, gzip;q=0.1", true},
      {"*;q=0", false},
  };
  static THttpTestHeaders HeadersOf(const TAccept& AAccept) {
    return AAccept.header ? THttpTestHeaders{{"Accept-Encoding", AAccept.header}} : THttpTestHeaders{};
  }

  // Both forms of a file's answer: the same content, each whole with its own length, and
  // neither cacheable in a way that would mix them up.
  static void ExpectForm(const THttpTestResponse& AResponse, const TAccept& AAccept, const std::string& AIdentity) {
    const std::string label = AAccept.header ? AAccept.header : "<none>";
    ASSERT_EQ(AResponse.Status, 200) << label;
    EXPECT_EQ(AResponse.Header("Vary"), "Accept-Encoding") << label;
    EXPECT_FALSE(AResponse.Chunked) << label;
    EXPECT_EQ(AResponse.Header("Content-Length"), std::to_string(AResponse.Body.size())) << label;
    EXPECT_FALSE(AResponse.Has("ETag")) << label;
    EXPECT_EQ(AResponse.Header("Content-Encoding"), AAccept.gzip ? "gzip" : "") << label;
    if (AAccept.gzip) {
      EXPECT_LT(AResponse.Body.size(), AIdentity.size() / 2) << label;
      EXPECT_EQ(Inflate(AResponse.Body), AIdentity) << label;
    } else {
      EXPECT_EQ(AResponse.Body, AIdentity) << label;
    }
  }

  static inline std::unique_ptr<kwtest::THostProcess> host;
  static inline std::uint16_t port = 0;
};

TEST_F(Compression, SwaggerUiFilesGoAsBuiltInEitherForm) {
  ASSERT_EQ(SwaggerUiAssets().size(), 3u);
  for (const TSwaggerUiAsset& asset : SwaggerUiAssets()) {
    SCOPED_TRACE(asset.Name);
    const std::string target = "/z/auth/swaggerui/" + std::string(asset.Name);
    const std::string identity(asset.Data);
    for (const auto& accept : kAccepts) {
      const auto response = Get(target, HeadersOf(accept));
      ExpectForm(response, accept, identity);
      EXPECT_EQ(response.Header("Content-Type"), asset.ContentType);
      // HEAD says what GET would send.
      const auto head = Get(target, HeadersOf(accept), "HEAD");
      EXPECT_EQ(head.Body, "");
      for (const char* field : {"Content-Length", "Content-Encoding", "Vary", "Content-Type"})
        EXPECT_EQ(head.Header(field), response.Header(field)) << field;
    }
  }
}

TEST_F(Compression, ClientFilesGoInEitherForm) {
  const std::string script = Script(4000, 's');
  for (const auto& accept : kAccepts) {
    const auto response = Get("/z/app/settled.js", HeadersOf(accept));
    ExpectForm(response, accept, script);
    EXPECT_EQ(response.Header("Content-Type"), "application/javascript");
    EXPECT_EQ(response.Header("Last-Modified"), Get("/z/app/settled.js").Header("Last-Modified"));
  }
  // Too short to gain: one form, which does not vary.
  host->WriteFile("static/short.js", "short();");
  const auto shortOne = Get("/z/app/short.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(shortOne.Body, "short();");
  EXPECT_FALSE(shortOne.Has("Content-Encoding"));
  EXPECT_FALSE(shortOne.Has("Vary"));
}

// A changed file is never answered from the form of its old version, whether the form was kept
// (the file had settled) or the change came within the same tick of the file system's clock.
TEST_F(Compression, AChangedFileGoesGzippedWithItsNewContent) {
  const THttpTestHeaders gzip = {{"Accept-Encoding", "gzip"}};
  struct TCase {
    const char* name;
    bool settleFirst;
    std::function<void(const fs::path&)> change;
    std::string after;
  };
  const std::string before = Script(3000, 'b');
  std::string sameSize = before;
  sameSize.replace(100, 9, "CHANGED()");
  const TCase cases[] = {
      {"rewritten in place, same size and write time", true,
       [&](const fs::path& file) {
         struct stat st {};
         ::stat(file.c_str(), &st);
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, sameSize.data(), sameSize.size(), 0), static_cast<ssize_t>(sameSize.size()));
         ::close(fd);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, file.c_str(), times, 0);
       },
       sameSize},
      {"replaced by rename", true,
       [&](const fs::path& file) {
         std::ofstream(file.string() + ".new", std::ios::binary) << Script(5000, 'r');
         fs::rename(file.string() + ".new", file);
       },
       Script(5000, 'r')},
      {"appended to", true, [&](const fs::path& file) { std::ofstream(file, std::ios::app) << "more();"; },
       before + "more();"},
      {"truncated", true, [&](const fs::path& file) { fs::resize_file(file, 2000); }, before.substr(0, 2000)},
      {"rewritten in place within the same tick", false,
       [&](const fs::path& file) {
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, sameSize.data(), sameSize.size(), 0), static_cast<ssize_t>(sameSize.size()));
         ::close(fd);
       },
       sameSize},
  };
  auto nameOf = [&](const TCase& c) { return "changing" + std::to_string(&c - cases) + ".js"; };
  // Written and left alone first, so that the first answer of each keeps its form.
  for (const auto& c : cases)
    if (c.settleFirst) host->WriteFile("static/" + nameOf(c), before);
  std::this_thread::sleep_for(kKeepOpenAfter + 100ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = nameOf(c);
    const fs::path file = host->Folder() / "static" / name;
    if (!c.settleFirst) host->WriteFile("static/" + name, before);
    const auto first = Get("/z/app/" + name, gzip);
    ASSERT_EQ(first.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(Inflate(first.Body), before);
    c.change(file);
    const auto second = Get("/z/app/" + name, gzip);
    EXPECT_EQ(second.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(Inflate(second.Body), c.after);
    EXPECT_EQ(Get("/z/app/" + name).Body, c.after);
  }
}

// Runs the calling thread, and so a process it starts, on its first allowed core alone; the
// thread's own cores come back at the end.
class TOneCore {
public:
  TOneCore() {
    sched_getaffinity(0, sizeof FSaved, &FSaved);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &FSaved)) {
        CPU_SET(cpu, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~TOneCore() { sched_setaffinity(0, sizeof FSaved, &FSaved); }

private:
  cpu_set_t FSaved{};
};

// One keep-alive client of a crowd on a plain socket: asks, reads the answer and drops it, so
// that a crowd costs this process little more than the copies out of the kernel.
class TCrowdClient {
public:
  explicit TCrowdClient(std::uint16_t APort) : FFd(kwtest::ConnectRaw(APort)) {
    if (FFd < 0) throw std::runtime_error("cannot connect");
  }
  ~TCrowdClient() { close(FFd); }

  // Whether a whole 200 answer with a gzip body came.
  bool Ask(const std::string& ARequest) {
    if (!kwtest::SendAll(FFd, ARequest)) return false;
    std::string head;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(FFd, FBuffer.data(), FBuffer.size(), 0);
      if (n <= 0) return false;
      head.append(FBuffer.data(), static_cast<std::size_t>(n));
    }
    std::string body = head.substr(end + 4);
    head.resize(end + 2);
    const bool ok = head.rfind("HTTP/1.1 200 ", 0) == 0 && head.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos;
    if (const std::size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      std::uint64_t left = std::stoull(head.substr(at + 18)) - body.size();
      while (left > 0) {
        const ssize_t n = recv(FFd, FBuffer.data(), std::min<std::uint64_t>(FBuffer.size(), left), 0);
        if (n <= 0) return false;
        left -= static_cast<std::uint64_t>(n);
      }
      return ok;
    }
    // Chunked: the stream ends with the empty last chunk.
    std::string tail = body.substr(body.size() - std::min<std::size_t>(body.size(), 5));
    while (tail != "0\r\n\r\n") {
      const ssize_t n = recv(FFd, FBuffer.data(), FBuffer.size(), 0);
      if (n <= 0) return false;
      tail.append(FBuffer.data() + std::max<ssize_t>(0, n - 5), static_cast<std::size_t>(std::min<ssize_t>(n, 5)));
      tail.erase(0, tail.size() - std::min<std::size_t>(tail.size(), 5));
    }
    return ok;
  }

private:
  int FFd;
  std::vector<char> FBuffer = std::vector<char>(256 * 1024);
};

// Many keep-alive clients asking for a megabyte of script gzipped, over and over, against a
// server on one core (one I/O thread): a client from another address still gets a page and a
// file within a second or two. Compressing each answer anew on the I/O thread held it for
// every client behind.
TEST(CompressionFlood, ABystanderIsServedWhileACrowdAsksForGzip) {
  constexpr int kCrowd = 64;
  kwtest::THostProcess host;
  const auto port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
  host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/f"})");
  host.WriteFile("static/x.txt", "x");
  for (const TSwaggerUiAsset& asset : SwaggerUiAssets())
    if (asset.Name == "swagger-ui-bundle.js") host.WriteFile("static/bundle.js", std::string(asset.Data));
  // Only a file left alone that long has its form kept; until then each answer makes its own.
  const auto settled = std::chrono::steady_clock::now() + kKeepOpenAfter + 100ms;
  {
    TOneCore one;
    host.Start();
  }
  for (const char* server : {"Auth", "App"})
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith(std::string(server) + " server module listening at")))
        << host.Stdout();
  std::this_thread::sleep_until(settled);

  for (const char* target : {"/f/auth/swaggerui/swagger-ui-bundle.js", "/f/app/bundle.js"}) {
    SCOPED_TRACE(target);
    // The first answer makes the file's gzip form; others meanwhile get it as it is.
    {
      THttpTestClient warm(port);
      ASSERT_EQ(warm.Request("GET", target, {{"Accept-Encoding", "gzip"}}).Header("Content-Encoding"), "gzip");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0}, failures{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < kCrowd; ++i)
      crowd.emplace_back([&] {
        try {
          // The crowd must cost this process little, or the bystander's wait would be this
          // process's own.
          TCrowdClient client(port);
          const std::string request =
              std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
          while (!stop) {
            if (!client.Ask(request)) {
              ++failures;
              return;
            }
            ++answers;
          }
        } catch (const std::exception&) {
          if (!stop) ++failures;
        }
      });
    // The crowd is in full swing once each of its clients has had an answer or so.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answers < kCrowd && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);

    std::chrono::steady_clock::duration longest{};
    for (int round = 0; round < 5; ++round) {
      for (const char* bystanderTarget : {"/f/app/x.txt", "/f/auth/swaggerui"}) {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        try {
          THttpTestClient other(port, "127.0.0.2");
          // Far past the bound, so that a starved server fails the test soon.
          const timeval limit{10, 0};
          setsockopt(other.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          status = other.Request("GET", bystanderTarget).Status;
        } catch (const std::exception&) {
          status = -1;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, 200) << bystanderTarget;
        longest = std::max(longest, waited);
        // Well under a second on a quiet machine; the bound is for a sanitizer build sharing the
        // machine with the whole suite. Compressing on every request held a new client 23-29 s.
        EXPECT_LT(waited, 8s) << bystanderTarget << " waited";
      }
      std::this_thread::sleep_for(100ms);
    }
    stop = true;
    for (auto& t : crowd) t.join();
    EXPECT_EQ(failures, 0);
    RecordProperty(std::string(target) + " longest wait ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  }
  host.Signal(SIGINT);
  EXPECT_EQ(host.WaitForExit(), 0);
}

}  // namespace
