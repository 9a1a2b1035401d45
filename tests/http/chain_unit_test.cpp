/*
 * Runs middleware chains and responses against an in-memory exchange and checks what would go on
 * the wire. Each test builds a THttpChain from stages and a handler lambda, passes it to
 * TMemoryExchange::Run and examines the parsed answer; where that is not enough, it looks at the
 * exchange's Response or Transport afterwards. Marker stages and several lambdas write into locals
 * of the test by reference, so those locals must outlive the run.
 */
#include <gtest/gtest.h>

#include "HttpTestUtil.h"
#include "http/Http.Cors.h"
#include "http/Http.Server.h"

namespace {

// Appends its digit on the way in and on the way out; with block set it answers itself.
class TMarkerStage final : public IHttpServerMiddleware {
public:
  TMarkerStage(std::string AMark, std::string& ATrace, bool ABlock = false)
      : FMark(std::move(AMark)), FTrace(ATrace), FBlock(ABlock) {}
  // The mark is written on both sides of next, so the trace shows the nesting. A blocking stage
  // does not call next, which keeps the inner stages and the handler from running, but it still
  // writes its closing mark.
  void ProcessRequest(THttpContext& context, const TNext& next) override {
    FTrace += FMark;
    if (FBlock) {
      FTrace += "block";
    } else {
      next(context);
    }
    FTrace += FMark;
  }

private:
  std::string FMark;
  std::string& FTrace;
  bool FBlock;
};

// Stages are numbered 1 to 4, so a blockAt of 0 blocks none. The stages and the handler keep a
// reference to trace, which must outlive the chain.
THttpChain MarkerChain(std::string& trace, int blockAt) {
  std::vector<std::shared_ptr<IHttpServerMiddleware>> stages;
  for (int i = 1; i <= 4; ++i) stages.push_back(std::make_shared<TMarkerStage>(std::to_string(i), trace, i == blockAt));
  return THttpChain(std::move(stages), [&trace](THttpContext&) { trace += "test"; });
}

}  // namespace

TEST(HttpChain, RunsOutermostFirstAndStopsWhereAStageAnswers) {
  std::string trace;
  TMemoryExchange().Run(MarkerChain(trace, 0));
  EXPECT_EQ(trace, "1234test4321");
  trace.clear();
  TMemoryExchange().Run(MarkerChain(trace, 3));
  // Stages 1, 2 and 3 go in and come out again; neither stage 4 nor the handler leaves a mark.
  EXPECT_EQ(trace, "123block321");
}

TEST(HttpResponse, BeforeSendCallbacksRunOnceInnermostFirstWithTheFinalStatus) {
  TMemoryExchange exchange;
  std::string trace;
  THttpChain chain({}, [&](THttpContext& c) {
    // Registered first but run last, and it reports 404 although the status is set only
    // afterwards: the callbacks wait until the headers are about to go out. The second Write does
    // not run them again.
    c.Response().OnBeforeSendHeaders([&](THttpResponse& r) { trace += "outer" + std::to_string(r.Status()) + ";"; });
    c.Response().OnBeforeSendHeaders([&](THttpResponse& r) {
      trace += "inner;";
      r.SetHeader("X-Inner", "1");
    });
    c.Response().SetStatus(404);
    c.Response().Write("a");
    c.Response().Write("b");
  });
  auto wire = exchange.Run(chain);
  EXPECT_EQ(trace, "inner;outer404;");
  EXPECT_EQ(wire.Header("X-Inner"), "1");
  EXPECT_EQ(wire.Reason, "Not Found");
}

TEST(HttpResponse, FramingFollowsLengthVersionAndMethod) {
  struct TCase {
    const char* name;
    const char* method;
    int version;
    bool sendWhole;  // Send() with its length instead of streaming writes
    bool chunked;
    bool keepAlive;
    const char* body;
  };
  // Without a length, HTTP/1.1 marks the end of the body by chunking and can keep the connection.
  // HTTP/1.0 has no chunking, so closing the connection is what ends the body and keepAlive is
  // false.
  const TCase cases[] = {
      {"length", "GET", 11, true, false, true, "hello"},
      {"stream11", "GET", 11, false, true, true, "hello"},
      {"stream10", "GET", 10, false, false, false, "hello"},
      {"head", "HEAD", 11, true, false, true, ""},
  };
  for (const auto& c : cases) {
    TMemoryExchange exchange(c.method);
    exchange.Request.Version = c.version;
    THttpChain chain({}, [&](THttpContext& ctx) {
      ctx.Response().SetStatus(200);
      ctx.Response().SetContentType("text/plain");
      if (c.sendWhole) {
        ctx.Response().Send("hello");
      } else {
        ctx.Response().Write("hel");
        ctx.Response().Write("lo");
      }
    });
    auto wire = exchange.Run(chain);
    EXPECT_EQ(wire.Body, c.body) << c.name;
    EXPECT_EQ(wire.Chunked, c.chunked) << c.name;
    EXPECT_EQ(exchange.Response.KeepAlive(), c.keepAlive) << c.name;
    if (c.sendWhole) {
      EXPECT_EQ(wire.Header("Content-Length"), "5") << c.name << ": HEAD keeps the length of the body it drops";
    }
  }
}

TEST(HttpResponse, ResetClearsHeadersAndAWriteBeyondTheLengthIsRefused) {
  TMemoryExchange exchange;
  THttpChain chain({}, [](THttpContext& c) {
    c.Response().SetHeader("X-Gone", "1");
    // Allowed because nothing has been sent yet; the same call further down throws, after Write
    // has sent data.
    c.Response().Reset();
    c.Response().SetStatus(200);
    c.Response().SetContentLength(2);
    c.Response().Write("ab");
    // Two bytes were declared and both are written, so one more would break the framing. After
    // this refusal the connection is not kept alive.
    EXPECT_THROW(c.Response().Write("c"), std::logic_error);
    EXPECT_THROW(c.Response().Reset(), std::logic_error);
  });
  auto wire = exchange.Run(chain);
  EXPECT_FALSE(wire.Has("X-Gone"));
  EXPECT_EQ(wire.Body, "ab");
  EXPECT_FALSE(exchange.Response.KeepAlive());
}

TEST(HttpResponse, EndWithoutBodySendsLengthZeroButNoneWhereNoBodyIsAllowed) {
  for (int status : {200, 404, 204, 304}) {
    TMemoryExchange exchange;
    // The handler only sets a status, so finishing the response is left to the run. HTTP allows no
    // body with 204 and 304, so they carry no length; 200 and 404 need one to show that the body
    // is empty.
    auto wire = exchange.Run(THttpChain({}, [status](THttpContext& c) { c.Response().SetStatus(status); }));
    EXPECT_EQ(wire.Status, status);
    EXPECT_EQ(wire.Has("Content-Length"), status != 204 && status != 304) << status;
  }
}

namespace {

struct TCorsCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  int status;
  std::vector<std::pair<std::string, std::string>> expected;  // "" value: must be absent
  bool handlerRuns;
};

class HttpCors : public ::testing::TestWithParam<TCorsCase> {};

}  // namespace

TEST_P(HttpCors, Answers) {
  const auto& c = GetParam();
  TMemoryExchange exchange(c.method);
  for (const auto& [n, v] : c.requestHeaders) exchange.Request.Headers.Add(n, v);
  bool ran = false;
  THttpChain chain({std::make_shared<TCorsMiddleware>()}, [&](THttpContext& ctx) {
    ran = true;
    // An answer of 401 makes the two sources easy to tell apart: a 200 can come only from the CORS
    // stage.
    ctx.Response().SetStatus(401);
    ctx.Response().Send("text/plain", "Unauthorized");
  });
  auto wire = exchange.Run(chain);
  EXPECT_EQ(wire.Status, c.status);
  EXPECT_EQ(ran, c.handlerRuns);
  for (const auto& [n, v] : c.expected) {
    if (v.empty())
      EXPECT_FALSE(wire.Has(n)) << n;
    else
      EXPECT_EQ(wire.Header(n), v) << n;
  }
  if (!c.handlerRuns) {
    EXPECT_EQ(wire.Body, "");
  }
}

// A preflight echoes the requested method and headers, and Vary is expected only when there were
// request headers to echo. The origin header is expected on the handler's 401 too, since browsers
// otherwise hide the answer from the calling script.
INSTANTIATE_TEST_SUITE_P(
    All, HttpCors,
    ::testing::Values(
        TCorsCase{"Preflight",
                  "OPTIONS",
                  {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "authorization,content-type"}},
                  200,
                  {{"Access-Control-Allow-Origin", "*"},
                   {"Access-Control-Allow-Methods", "POST"},
                   {"Access-Control-Allow-Headers", "authorization,content-type"},
                   {"Vary", "Access-Control-Request-Headers"},
                   {"Content-Length", "0"}},
                  false},
        TCorsCase{"PreflightWithoutRequestHeaders",
                  "OPTIONS",
                  {{"Access-Control-Request-Method", "PUT"}},
                  200,
                  {{"Access-Control-Allow-Methods", "PUT"}, {"Access-Control-Allow-Headers", ""}, {"Vary", ""}},
                  false},
        // Only the exact method name is a preflight.
        TCorsCase{"LowerCaseOptionsIsNoPreflight", "options", {}, 401, {{"Access-Control-Allow-Origin", "*"}}, true},
        TCorsCase{"OtherMethodsKeepTheOriginHeader",
                  "POST",
                  {{"Origin", "http://elsewhere"}},
                  401,
                  {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", ""}},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpResponse, LineBreaksInHeaderValuesCannotStartNewHeaders) {
  TMemoryExchange exchange;
  auto wire = exchange.Run(THttpChain({}, [](THttpContext& c) {
    c.Response().SetStatus(200);
    // Each CR or LF in a value becomes one blank, so the pair leaves two and the rest stays inside
    // the same value.
    c.Response().SetHeader("Location", "/x\r\nSet-Cookie: stolen=1");
    // A name with a line break is not repaired: the whole header is dropped.
    c.Response().SetHeader("Bad\r\nName", "v");
    c.Response().SetHeader("X-Lone", "a\nSet-Cookie: b=1\rc");
    c.Response().End();
  }));
  EXPECT_EQ(wire.Header("Location"), "/x  Set-Cookie: stolen=1");
  EXPECT_EQ(wire.Header("X-Lone"), "a Set-Cookie: b=1 c");
  EXPECT_FALSE(wire.Has("Set-Cookie"));
  // Searched in the raw bytes, since a header broken across lines might not show up under its name
  // in the parsed answer.
  EXPECT_EQ(exchange.Transport.Data.find("Bad"), std::string::npos);
}
