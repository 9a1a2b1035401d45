#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <boost/json/parse.hpp>

#include "HttpTestUtil.h"
#include "http/Common.Middleware.Logging.h"
#include "http/Http.RequestLog.h"

namespace {

class TRecordingAppender final : public ILogAppender {
public:
  void Send(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) override {
    lines.emplace_back(logLevel, Log->GetMessage());
  }
  std::vector<std::pair<int, std::string>> lines;
};

THttpHandler Answer(int status) {
  return [status](THttpContext& c) {
    c.Response().SetStatus(status);
    c.Response().Send("text/plain", "x");
  };
}

}  // namespace

TEST(HttpRequestLogFormat, FillsEveryToken) {
  TMemoryExchange exchange("POST", "/kw/api/a%20b");
  exchange.Request.Target = "/kw/api/a%20b?q=%41#frag";
  exchange.Request.Version = 10;
  exchange.Request.RemoteAddress = "127.0.0.9";
  exchange.Request.Headers.Add("User-Agent", "probe");
  std::string line;
  const TRequestLogFormat format(
      ":method|:url|:protocol|:req[user-agent]|:res[X-Out]|:remoteaddr|:statuscode|:responsetime[0]|"
      ":responsetime[3]|:responsetime|:unknown|:reqheaders|:resheaders");
  THttpChain chain({}, [&](THttpContext& c) {
    c.Response().SetStatus(201);
    c.Response().SetHeader("X-Out", "yes");
    line = format.Format(c, std::chrono::microseconds(12345));
  });
  exchange.Run(chain);
  EXPECT_EQ(line,
            "POST|/kw/api/a%20b?q=%41#frag|HTTP/1.0|probe|yes|127.0.0.9|201|12|12.345|12.35|:unknown|"
            "User-Agent: probe\r\n|X-Out: yes\r\n");
}

namespace {

struct TFrameworkRun {
  std::vector<std::string> lines;
  TWireResponse wire;
  bool keepAlive = true;
};

TFrameworkRun RunFramework(THttpHandler handler, bool withSink = true) {
  TFrameworkRun run;
  TFrameworkLogMiddleware::TSink sink;
  if (withSink) sink = [&run](const std::string& line) { run.lines.push_back(line); };
  auto stage = std::make_shared<TFrameworkLogMiddleware>(TFrameworkLogSettings{}, std::move(sink));
  TMemoryExchange exchange("GET", "/kw/app/f.txt");
  run.wire = exchange.Run(THttpChain({stage}, std::move(handler)));
  run.keepAlive = exchange.Response.KeepAlive();
  return run;
}

}  // namespace

TEST(HttpFrameworkLog, OneLinePerRequestWhenHeadersGoOut) {
  auto run = RunFramework(Answer(404));
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(run.lines[0], std::regex(R"(GET /kw/app/f\.txt 404 - \d+\.\d\d ms)"))) << run.lines[0];
  EXPECT_TRUE(RunFramework(Answer(200), false).lines.empty());
}

TEST(HttpFrameworkLog, AnErrorBecomesAJson500WithAFreshReference) {
  std::set<std::string> references;
  for (int i = 0; i < 3; ++i) {
    auto run = RunFramework([](THttpContext& c) {
      c.Response().SetHeader("service-version", "2");
      throw std::runtime_error("disk gone");
    });
    EXPECT_EQ(run.wire.Status, 500);
    EXPECT_EQ(run.wire.Header("Content-Type"), "application/json");
    EXPECT_EQ(run.wire.Header("service-version"), "2") << "headers of inner stages stay";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.wire.Body, match,
                                 std::regex(R"re(\{"error":\{"code":"ServerError","message":"Internal server error: ([A-Za-z0-9_-]{22})"\}\})re")))
        << run.wire.Body;
    const std::string reference = match[1];
    references.insert(reference);
    // The error line, then the request line of the 500 answer itself.
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0].rfind("(runtime_error: " + reference + ") disk gone - GET /kw/app/f.txt 400 - ", 0), 0u)
        << run.lines[0];
    EXPECT_NE(run.lines[1].find(" 500 - "), std::string::npos);
    EXPECT_TRUE(run.keepAlive);
  }
  EXPECT_EQ(references.size(), 3u);
}

TEST(HttpFrameworkLog, AnErrorAfterTheHeadersCutsTheAnswerOff) {
  auto run = RunFramework([](THttpContext& c) {
    c.Response().SetStatus(200);
    c.Response().SetContentType("text/plain");
    c.Response().Write("half");
    throw std::runtime_error("read failed");
  });
  EXPECT_FALSE(run.keepAlive) << "the connection must be closed, not the body completed";
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_NE(run.lines[1].find("read failed"), std::string::npos);
}

namespace {

struct TLogCase {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  int version;
  int status;
  std::vector<std::string> expected;
};

class HttpLoggingMiddleware : public ::testing::TestWithParam<TLogCase> {};

}  // namespace

TEST_P(HttpLoggingMiddleware, WritesRequestLineAndA4xxLine) {
  const auto& c = GetParam();
  auto root = std::make_shared<TLogger>();
  auto appender = std::make_shared<TRecordingAppender>();
  root->AddAppender(appender);
  auto stage = std::make_shared<TLoggingMiddleware>(root);
  TMemoryExchange exchange(c.method, c.path);
  exchange.Request.Query = c.query;
  exchange.Request.Version = c.version;
  exchange.Run(THttpChain({stage}, Answer(c.status)));
  std::vector<std::string> lines;
  for (const auto& [level, text] : appender->lines) {
    EXPECT_EQ(level, 5);
    lines.push_back(text);
  }
  EXPECT_EQ(lines, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpLoggingMiddleware,
    ::testing::Values(
        TLogCase{"Plain", "POST", "/kw/auth/AuthService/Login", "", 11, 200, {"POST /kw/auth/AuthService/Login HTTP/1.1"}},
        TLogCase{"Query", "GET", "/kw/auth/x", "?a=1", 11, 200, {"GET /kw/auth/x?a=1 HTTP/1.1"}},
        TLogCase{"Decoded", "GET", "/kw/auth/a%20b", "?n=%41%20B", 11, 200, {"GET /kw/auth/a b?n=A B HTTP/1.1"}},
        // Decoded line breaks would let a client write log lines of its own.
        TLogCase{"ControlsStayEncoded", "GET", "/kw/auth/a%0D%0A%5B1%5D%09b", "?x=%0a%7F%C3%A9", 11, 200,
                 {"GET /kw/auth/a%0D%0A[1]%09b?x=%0A%7F\xC3\xA9 HTTP/1.1"}},
        // Bytes that are not UTF-8, decoded or sent raw, would make the whole line invalid text.
        TLogCase{"NotUtf8BecomesHex", "GET", "/kw/auth/a%FFb\xFE%C0%AF%C3", "?x=%E9t%C3%A9", 11, 404,
                 {"GET /kw/auth/a\\xFFb\\xFE\\xC0\\xAF\\xC3?x=\\xE9t\xC3\xA9 HTTP/1.1",
                  "404 Not Found on GET /kw/auth/a\\xFFb\\xFE\\xC0\\xAF\\xC3?x=\\xE9t\xC3\xA9 HTTP/1.1"}},
        TLogCase{"Http10", "GET", "/kw/auth/x", "", 10, 200, {"GET /kw/auth/x HTTP/1.0"}},
        TLogCase{"Trimmed", "", "", "", 11, 200, {"HTTP/1.1"}},
        TLogCase{"Refused", "POST", "/kw/auth/AuthService/Login", "", 11, 401,
                 {"POST /kw/auth/AuthService/Login HTTP/1.1", "401 Unauthorized on POST /kw/auth/AuthService/Login HTTP/1.1"}},
        TLogCase{"NotFound", "POST", "/kw/auth/Nope", "", 11, 404,
                 {"POST /kw/auth/Nope HTTP/1.1", "404 Not Found on POST /kw/auth/Nope HTTP/1.1"}},
        TLogCase{"ServerError", "POST", "/kw/auth/x", "", 11, 500, {"POST /kw/auth/x HTTP/1.1"}},
        TLogCase{"Preflight", "OPTIONS", "/kw/auth/x", "", 11, 200, {"OPTIONS /kw/auth/x HTTP/1.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpLoggingMiddlewareLogger, UsesTheAppendersOfItsCreationAndTheHandlersReason) {
  auto root = std::make_shared<TLogger>();
  auto early = std::make_shared<TRecordingAppender>();
  root->AddAppender(early);
  auto stage = std::make_shared<TLoggingMiddleware>(root);
  auto late = std::make_shared<TRecordingAppender>();
  root->AddAppender(late);
  TMemoryExchange exchange("GET", "/x");
  exchange.Run(THttpChain({stage}, [](THttpContext& c) {
    c.Response().SetStatus(403, "Go Away");
    c.Response().End();
  }));
  ASSERT_EQ(early->lines.size(), 2u);
  EXPECT_EQ(early->lines[1].second, "403 Go Away on GET /x HTTP/1.1");
  EXPECT_TRUE(late->lines.empty());
}
