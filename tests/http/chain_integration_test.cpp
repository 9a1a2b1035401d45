/*
 * Sends real HTTP requests to three dispatchers on one port and checks what their middleware
 * chains do to the answers of the same test handler. The fixture starts auth first, because its
 * port and listeners are then handed to api and app. A request goes to the dispatcher whose prefix
 * fits, in through its stages to TestHandler and back out, where the answer may gain CORS headers,
 * be compressed or become an error body. The auth chain also writes to a recording logger that the
 * tests read back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "HttpClient.h"
#include "http/Common.Middleware.Logging.h"
#include "http/Http.Compress.h"
#include "http/Http.Cors.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.RequestLog.h"
#include "http/Http.Server.h"
#include "http/Http.Util.h"

namespace {

class TRecordingAppender final : public ILogAppender {
public:
  void Send(std::int32_t, const std::shared_ptr<ILog>& Log) override {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back(Log->GetMessage());
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }

private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};

// Answers by path: /json/N gives N bytes of JSON, /fail throws, anything else 404.
void TestHandler(THttpContext& c) {
  const std::string& path = c.Request().Path;
  const auto json = path.find("/json/");
  if (json != std::string::npos) {
    // N counts the two brackets: /json/900 gives 898 ones and 900 bytes in all. It must be at
    // least 2, since size - 2 is unsigned and would wrap to a huge length.
    const std::size_t size = std::stoul(path.substr(json + 6));
    std::string body = "[" + std::string(size - 2, '1') + "]";
    c.Response().SetStatus(200);
    c.Response().Send("application/json", body);
    return;
  }
  if (path.find("/fail") != std::string::npos) throw std::runtime_error("handler failed");
  c.Response().SetStatus(404);
  c.Response().End();
}

// The three servers of the program on one port, each with its own chain.
class HttpChains : public ::testing::Test {
protected:
  void SetUp() override {
    auto root = std::make_shared<TLogger>();
    root->AddAppender(log);
    // Port 0 lets the system choose a free port, which is known only once auth has started; the
    // base URL for api and app is built from it afterwards.
    auth.SetBaseUrl(JoinServerUrl("http://+:0/kw", "auth"));
    auth.SetChain(THttpChain({std::make_shared<TLoggingMiddleware>(root), std::make_shared<TCorsMiddleware>(),
                              std::make_shared<TCompressMiddleware>()},
                             TestHandler));
    auth.Start();
    const std::string base = "http://+:" + std::to_string(auth.Port()) + "/kw/";
    api.SetListeners(auth.Listeners());
    app.SetListeners(auth.Listeners());
    api.SetBaseUrl(JoinServerUrl(base, "api"));
    // The first stage is the outermost. With the framework log innermost, the error answer made
    // there still passes through CORS and compression on its way out.
    api.SetChain(THttpChain({std::make_shared<TCompressMiddleware>(), std::make_shared<TCorsMiddleware>(),
                             std::make_shared<TFrameworkLogMiddleware>()},
                            TestHandler));
    api.Start();
    app.SetBaseUrl(JoinServerUrl(base, "app"));
    app.SetChain(THttpChain({std::make_shared<TCompressMiddleware>(), std::make_shared<TFrameworkLogMiddleware>()},
                            TestHandler));
    app.Start();
  }

  std::shared_ptr<TRecordingAppender> log = std::make_shared<TRecordingAppender>();
  // Members are destroyed in reverse order, so auth, which opened the port, goes after api and
  // app, and the fixture's hold on the log goes last.
  THttpDispatcher auth, api, app;
};

const THttpTestHeaders kGzip = {{"Accept-Encoding", "gzip"}};

}  // namespace

TEST_F(HttpChains, AuthLogsCorsAndCompresses) {
  THttpTestClient client(auth.Port());
  auto big = client.Request("POST", "/kw/auth/json/2000", kGzip, "{}");
  EXPECT_EQ(big.Status, 200);
  EXPECT_EQ(big.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(big.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(big.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(big.Chunked);

  // 900 bytes stay plain and 2000 are compressed for the same Accept-Encoding, so the size limit
  // lies between them.
  auto small = client.Request("POST", "/kw/auth/json/900", kGzip, "{}");
  EXPECT_FALSE(small.Has("Content-Encoding"));
  EXPECT_EQ(small.Header("Content-Length"), "900");

  // The request log is outside CORS: a preflight is logged too.
  auto preflight = client.Request("OPTIONS", "/kw/auth/AuthService/Login", {{"Access-Control-Request-Method", "POST"}});
  // TestHandler would answer 404 for this path, so a 200 shows that the CORS stage answered and
  // the handler did not run.
  EXPECT_EQ(preflight.Status, 200);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "POST");

  auto missing = client.Request("POST", "/kw/auth/Nope", {}, "{}");
  EXPECT_EQ(missing.Status, 404);

  // With nothing catching inside, the listener answers an escaping error in plain text.
  auto failed = client.Request("POST", "/kw/auth/fail", {}, "{}");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Header("Content-Type"), "text/plain");
  EXPECT_EQ(failed.Body, "Exception Class: runtime_error \r\nMessage: handler failed");
  EXPECT_FALSE(failed.Has("Access-Control-Allow-Origin")) << "headers set before the error are dropped";

  // The 404 adds a line of its own after the request line; the escaping error adds none, so /fail
  // leaves only its request line.
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              "POST /kw/auth/json/2000 HTTP/1.1",
                              "POST /kw/auth/json/900 HTTP/1.1",
                              "OPTIONS /kw/auth/AuthService/Login HTTP/1.1",
                              "POST /kw/auth/Nope HTTP/1.1",
                              "404 Not Found on POST /kw/auth/Nope HTTP/1.1",
                              "POST /kw/auth/fail HTTP/1.1",
                          }));
}

TEST_F(HttpChains, ApiAndAppAnswerErrorsWithTheServerErrorBody) {
  THttpTestClient client(api.Port());
  for (const char* path : {"/kw/api/fail", "/kw/app/fail"}) {
    auto r = client.Request("POST", path, kGzip, "{}");
    EXPECT_EQ(r.Status, 500) << path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << path;
    // The match must cover the whole body, so the text of the exception, "handler failed", cannot
    // appear in it; only the 22 characters at the end may vary.
    EXPECT_TRUE(std::regex_match(r.Body, std::regex(R"re(\{"error":\{"code":"ServerError","message":"Internal server error: [A-Za-z0-9_-]{22}"\}\})re")))
        << r.Body;
    // CORS is outside the framework log on api only.
    EXPECT_EQ(r.Has("Access-Control-Allow-Origin"), std::string(path).find("/api/") != std::string::npos) << path;
  }
  // The program's own request log sees nothing of these servers.
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(HttpChains, HeadIsNeverCompressedAndKeepsTheLength) {
  THttpTestClient client(app.Port());
  auto head = client.Request("HEAD", "/kw/app/json/5000", kGzip);
  EXPECT_EQ(head.Status, 200);
  EXPECT_FALSE(head.Has("Content-Encoding"));
  EXPECT_EQ(head.Header("Content-Length"), "5000");
  // A coding without a q counts as 1, so deflate wins over gzip at 0.5.
  auto get = client.Request("GET", "/kw/app/json/5000", {{"Accept-Encoding", "gzip;q=0.5, deflate"}});
  EXPECT_EQ(get.Header("Content-Encoding"), "deflate");
}

TEST_F(HttpChains, PathsOutsideEveryPrefixGetAnEmpty404) {
  THttpTestClient client(app.Port());
  // /kw/authx shows that a prefix must end at a whole path segment, and /kw alone belongs to none
  // of the three. The missing origin header fits an answer given outside the chains.
  for (const char* path : {"/", "/kw", "/kw/other/x", "/kw/authx"}) {
    auto r = client.Request("GET", path, kGzip);
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Body, "") << path;
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin")) << path;
  }
}

// A second, independent client: curl decodes what we encode, over both protocol versions.
TEST_F(HttpChains, CurlDecodesCompressedAnswers) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string expected = "[" + std::string(49998, '1') + "]";
  for (const char* version : {"--http1.1", "--http1.0"}) {
    for (const char* encoding : {"gzip", "deflate"}) {
      // The -H option replaces curl's own coding list, so each run tests one coding, while
      // --compressed still makes curl decode. -D - puts the headers on standard output ahead of
      // the body, so one pipe carries both.
      const std::string command = std::string("curl -s -S --compressed ") + version + " -H 'Accept-Encoding: " +
                                  encoding + "' -D - http://127.0.0.1:" + std::to_string(app.Port()) +
                                  "/kw/app/json/50000";
      FILE* pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::string output;
      char buffer[65536];
      std::size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      // pclose waits for curl and returns its exit status, so a body curl could not decode fails
      // here too.
      EXPECT_EQ(pclose(pipe), 0) << command;
      const auto split = output.find("\r\n\r\n");
      ASSERT_NE(split, std::string::npos) << output.substr(0, 500);
      const std::string head = output.substr(0, split);
      EXPECT_NE(head.find(std::string("Content-Encoding: ") + encoding), std::string::npos) << head;
      // Compared inside EXPECT_TRUE so that a mismatch prints 200 characters and not both
      // 50000-byte strings.
      EXPECT_TRUE(output.substr(split + 4) == expected) << version << " " << encoding << ": "
                                                        << output.substr(split + 4, 200);
    }
  }
}
