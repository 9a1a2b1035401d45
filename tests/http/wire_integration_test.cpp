// Message framing, connection reuse and the text of answers, seen over a raw socket.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/json/parse.hpp>

#include "HttpClient.h"
#include "http/Http.Compress.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"
#include "service/Http.Service.h"

namespace {

// Answers with the method, path and body it received.
THttpChain EchoChain() {
  // The empty list means no middleware, so the handler sees the request just as the server framed
  // it. The brackets show where the body begins and ends: an empty one reads [], and one cut short
  // or run over is told from the right one.
  return THttpChain({}, [](THttpContext& c) {
    c.Response().SetStatus(200);
    c.Response().Send("text/plain", c.Request().Method + " " + c.Request().Path + " [" + c.Request().Body + "]");
  });
}

struct TEcho {
  // Port 0 lets the system pick a free port, which the tests read back through Port() once the
  // dispatcher has started.
  TEcho() : dispatcher("http://+:0/x", EchoChain()) {
    // A connection left open by mistake must not hold a test for the default minute.
    dispatcher.Settings().IdleTimeout = std::chrono::seconds(5);
    dispatcher.Start();
  }
  THttpDispatcher dispatcher;
};

// Sends the bytes and reads until the server closes.
std::string Exchange(std::uint16_t port, std::string_view bytes) {
  // The bytes must lead the server to close, by an error, HTTP/1.0 or "Connection: close".
  // Otherwise the read lasts until the idle timeout ends the connection.
  THttpTestClient client(port);
  client.SendRaw(bytes);
  return client.ReadAll();
}

std::size_t CountAnswers(const std::string& raw) {
  std::size_t count = 0;
  // The blank at the end of the pattern belongs to a status line. A request line ends in
  // "HTTP/1.1\r\n", so request text that shows up in an answer is not counted.
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

// A second request hidden in the body of the first.
const std::string kSmuggled = "GET /x/smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

}  // namespace

TEST(HttpFraming, TransferCodingsNotEndingInChunkedAreRefused) {
  TEcho server;
  // Each inner list is one request and each string in it a header field of its own. The pair
  // "chunked", "gzip" thus sends two fields, which together form a list ending in gzip.
  for (const std::vector<std::string>& codings :
       {std::vector<std::string>{"gzip"}, {"chunked, identity"}, {"identity"}, {"chunked", "gzip"}, {"gzip;q=1"}}) {
    std::string request = "POST /x/a HTTP/1.1\r\nHost: h\r\n";
    std::string shown;
    for (const auto& coding : codings) {
      request += "Transfer-Encoding: " + coding + "\r\n";
      shown += "[" + coding + "]";
    }
    // The second request stands where the body would begin. A server that ignored the coding and
    // took the body as empty would answer it too, and the count would be 2 instead of 1.
    request += "\r\n" + kSmuggled;
    const std::string raw = Exchange(server.dispatcher.Port(), request);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the answer begins with that status.
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 ", 0), 0u) << shown << "\n" << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << shown;
    EXPECT_EQ(CountAnswers(raw), 1u) << shown << ": the body was read as a request\n" << raw;
  }
  // Chunked last, in any case, frames the body.
  for (const char* coding : {"chunked", "Chunked", "gzip, CHUNKED"}) {
    // One chunk of three bytes and the closing chunk of size 0. The handler gets "abc" even when
    // gzip is named first: the server removes the chunk framing but does not unpack the content.
    const std::string raw = Exchange(server.dispatcher.Port(),
                                     "POST /x/a HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: " +
                                         std::string(coding) + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << coding << "\n" << raw;
    EXPECT_NE(raw.find("POST /x/a [abc]"), std::string::npos) << coding;
  }
}

TEST(HttpFraming, ConnectionIsATokenListOverAllItsFields) {
  TEcho server;
  struct TCase {
    const char* name;
    int version;
    THttpTestHeaders headers;
    bool keepAlive;
  };
  // A close in any field or list position wins over keep-alive. Without one, HTTP/1.1 stays open
  // by default, while HTTP/1.0 stays open only when keep-alive is listed.
  const TCase cases[] = {
      {"TeClose", 11, {{"Connection", "TE, close"}}, false},
      {"KeepAliveClose", 11, {{"Connection", "keep-alive, close"}}, false},
      {"CloseInSecondField", 11, {{"Connection", "TE"}, {"Connection", "close"}}, false},
      {"UpperCase", 11, {{"Connection", " CLOSE "}}, false},
      {"OnlyTe", 11, {{"Connection", "TE"}}, true},
      {"Http10KeepAliveInList", 10, {{"Connection", "TE, Keep-Alive"}}, true},
      {"Http10KeepAliveThenClose", 10, {{"Connection", "keep-alive"}, {"Connection", "close"}}, false},
      {"Http10Plain", 10, {}, false},
  };
  for (const auto& c : cases) {
    THttpTestClient client(server.dispatcher.Port());
    const auto r = client.Request("GET", "/x/a", c.headers, {}, c.version);
    ASSERT_EQ(r.Status, 200) << c.name;
    EXPECT_EQ(r.KeepAlive, c.keepAlive) << c.name;
    if (c.keepAlive) {
      // What the answer announces is checked against what the socket does: a kept connection must
      // serve a second request, and the others must really be closed.
      EXPECT_EQ(client.Request("GET", "/x/b", {}, {}, c.version).Status, 200) << c.name;
    } else {
      EXPECT_TRUE(client.ServerClosed()) << c.name;
    }
  }
}

TEST(HttpFraming, OnlyHttp11GetsAnInterimContinue) {
  TEcho server;
  // HTTP/1.0 knows no 100 Continue: the first thing back is the answer.
  const std::string raw10 = Exchange(server.dispatcher.Port(),
                                     "POST /x/a HTTP/1.0\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  // The answer carries HTTP/1.1 in its status line even though the request was HTTP/1.0.
  EXPECT_EQ(raw10.rfind("HTTP/1.1 200 ", 0), 0u) << raw10;
  EXPECT_EQ(raw10.find("100 Continue"), std::string::npos) << raw10;
  EXPECT_NE(raw10.find("POST /x/a [abc]"), std::string::npos);

  // HTTP/1.1 still gets it before sending the body.
  THttpTestClient client(server.dispatcher.Port());
  // Only the header goes out here. The body is held back until the interim answer has arrived, so
  // a server that waited for the body first would fail the read below.
  client.SendRaw("POST /x/a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  const std::string expected = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string interim(expected.size(), '\0');
  // Reads exactly as many bytes as the interim answer has, so nothing of the final answer is taken
  // from ReadResponse.
  boost::asio::read(client.Socket(), boost::asio::buffer(interim));
  EXPECT_EQ(interim, expected);
  client.SendRaw("abc");
  EXPECT_EQ(client.ReadResponse().Body, "POST /x/a [abc]");
}

TEST(HttpFraming, MalformedLengthFromAStageBecomesAnErrorAnswer) {
  // A stage that breaks the length after everything else has had its say.
  class TBadLength final : public IHttpServerMiddleware {
  public:
    void ProcessRequest(THttpContext& context, const TNext& next) override {
      context.Response().OnBeforeSendHeaders([](THttpResponse& r) { r.SetHeader("Content-Length", "5x"); });
      next(context);
    }
  };
  // The compressor is listed first and so wraps the stage that breaks the length. The client
  // accepts gzip, so an error text that passed through the compressor would show up as a
  // Content-Encoding.
  THttpDispatcher dispatcher(
      "http://+:0/x", THttpChain({std::make_shared<TCompressMiddleware>(), std::make_shared<TBadLength>()},
                                 [](THttpContext& c) {
                                   c.Response().SetStatus(200);
                                   c.Response().Send("text/plain", std::string(4000, 'a'));
                                 }));
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  const auto r = client.Request("GET", "/x/a", {{"Accept-Encoding", "gzip"}});
  // The bad length is noticed before any part of the answer has gone out, so the status can still
  // become 500 and the message can take the place of the 4000 letters.
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_FALSE(r.Has("Content-Encoding")) << "the error text must not go through the compressor";
  EXPECT_NE(r.Body.find("Bad Content-Length \"5x\""), std::string::npos) << r.Body;
}

TEST(HttpFraming, AnAnswerReadTooSlowlyGivesUpItsWorker) {
  // Carries the way the handler ended from the worker thread to the test. It is declared before
  // the dispatcher, and so destroyed after it, because the handler holds it by reference.
  std::promise<std::string> outcome;
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [&](THttpContext& c) {
                               try {
                                 c.Response().SetStatus(200);
                                 const std::string piece(64 * 1024, 'a');
                                 // 16384 pieces of 64 KiB make 1 GiB, far more than socket buffers
                                 // take in. The handler can therefore not finish just by handing
                                 // everything to the kernel.
                                 for (int i = 0; i < 16 * 1024; ++i) c.Response().Write(piece);
                                 c.Response().End();
                                 outcome.set_value("finished");
                               } catch (const std::exception&) {
                                 outcome.set_value("failed");
                                 throw;
                               }
                             }));
  dispatcher.Settings().WriteTimeout = std::chrono::seconds(2);
  // 32 MiB a second. At a tenth of that the whole answer would take about 320 seconds, so with the
  // write timeout alone the worker would still be busy when the 60 seconds below run out.
  dispatcher.Settings().MinSendRate = 32 * 1024 * 1024;
  dispatcher.Start();

  // The client reads steadily at about a tenth of the minimum rate, fast enough that every
  // single write finishes well inside its timeout, even with the kernel's large send buffer.
  THttpTestClient client(dispatcher.Port());
  client.SendRequest("GET", "/x/a");
  TSlowReader reader(client.Socket());
  auto result = outcome.get_future();
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  reader.Stop();
  ASSERT_TRUE(ended) << "the worker is still writing to a client below the minimum rate";
  EXPECT_EQ(result.get(), "failed");
}

namespace {

// A service server without operations: its documentation and its "unknown path" answers.
struct TDocServer {
  // The service's base URL is set first and then handed to the dispatcher, so both use the same
  // path prefix. Start comes last, when the operations and the compressor are in place.
  TDocServer() {
    server.SetBaseUrl("http://+:0/kw/auth");
    server.SetModelName("NoSuchModel");
    dispatcher.SetBaseUrl(server.BaseUrl());
    server.ServeOn(dispatcher, {std::make_shared<TCompressMiddleware>()});
    dispatcher.Start();
  }
  // Declared before the dispatcher and so destroyed after it: the service outlives the dispatcher
  // it was attached to.
  TServiceServer server;
  THttpDispatcher dispatcher;
};

}  // namespace

TEST(ServiceWire, HeadOnDocumentationHasTheHeadersOfGetAndNoBody) {
  TDocServer server;
  for (const char* path : {"/kw/auth/openapi/swagger.json", "/kw/auth/swaggerui", "/kw/auth/swaggerui/swagger-ui.css"}) {
    for (const THttpTestHeaders& headers : {THttpTestHeaders{}, THttpTestHeaders{{"Accept-Encoding", "gzip"}}}) {
      const std::string name = std::string(path) + (headers.empty() ? "" : " gzip");
      THttpTestClient client(server.dispatcher.Port());
      const auto get = client.Request("GET", path, headers);
      // Sent on the connection the GET used. Body bytes wrongly sent after this answer would be
      // read as the beginning of the next one.
      const auto head = client.Request("HEAD", path, headers);
      ASSERT_EQ(get.Status, 200) << name;
      EXPECT_EQ(head.Status, 200) << name;
      EXPECT_EQ(head.Body, "") << name;
      for (const char* field : {"Content-Type", "service-version"})
        EXPECT_EQ(head.Header(field), get.Header(field)) << name << " " << field;
      // Compression leaves HEAD alone, so its length is that of the plain body.
      if (!get.Chunked && !get.Has("Content-Encoding")) {
        EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length")) << name;
      }
      // The connection still carries the next request after the bodiless answer.
      EXPECT_EQ(client.Request("GET", path, headers).Body, get.Body) << name;
    }
  }
  THttpTestClient client(server.dispatcher.Port());
  const auto post = client.Request("POST", "/kw/auth/openapi/swagger.json", {}, "{}");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
}

TEST(ServiceWire, UnknownPathMessagesAreWholeAndValidUtf8) {
  TDocServer server;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct TCase {
    const char* encoded;
    // A std::string and not a char pointer, since the first row holds a NUL, at which a pointer's
    // text would end.
    std::string decoded;
  };
  // Each byte that belongs to no valid sequence becomes one U+FFFD. The surrogate ED A0 80 gives
  // three and the overlong C0 AF two, while C3 before "(" gives one and keeps the bracket. The
  // last row has valid sequences of two, three and four bytes, which pass unchanged.
  const TCase cases[] = {
      {"x%00y", std::string("x\0y", 3)},
      {"x%FFy", "x" + r + "y"},
      {"x%C3", "x" + r},
      {"x%C3%28", "x" + r + "("},
      {"x%ED%A0%80", "x" + r + r + r},
      {"x%C0%AF", "x" + r + r},
      {"x%C3%A9%E2%82%AC%F0%9F%98%80", "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    THttpTestClient client(server.dispatcher.Port());
    const auto answer = client.Request("POST", std::string("/kw/auth/AuthService/") + c.encoded,
                                       {{"Content-Type", "application/json"}}, "{}");
    ASSERT_EQ(answer.Status, 404) << c.encoded;
    boost::system::error_code ec;
    // The parser refuses invalid UTF-8 by default, so this is also the check that the message is
    // well formed. The error code turns a refusal into a failure that shows the body.
    const auto body = boost::json::parse(answer.Body, ec);
    ASSERT_FALSE(ec) << c.encoded << ": " << answer.Body;
    EXPECT_EQ(std::string(body.at("error").at("message").as_string()), "Unknown path \"AuthService/" + c.decoded + "\"")
        << c.encoded;
  }
  // The NUL travels as an escape, like any control character.
  THttpTestClient client(server.dispatcher.Port());
  const auto nul = client.Request("POST", "/kw/auth/AuthService/x%00y", {{"Content-Type", "application/json"}}, "{}");
  // Looks at the raw text, because parsing would undo the escape. In the raw literal the
  // backslashes stand for themselves.
  EXPECT_NE(nul.Body.find(R"(Unknown path \"AuthService/x\u0000y\")"), std::string::npos) << nul.Body;
}

TEST(ServiceWire, DocumentNamesTheHostEachRequestAddressed) {
  TDocServer server;
  THttpTestClient client(server.dispatcher.Port());
  // More hosts than are kept, each asked twice, interleaved.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::string host = "h" + std::to_string(i) + ".example:" + std::to_string(8000 + i);
      const auto r = client.Request("GET", "/kw/auth/openapi/swagger.json", {{"Host", host}});
      ASSERT_EQ(r.Status, 200) << host;
      EXPECT_EQ(std::string(boost::json::parse(r.Body).at("host").as_string()), host) << round;
    }
  }
}

namespace {

// Answers with the host and the protocol version the request was served with.
struct THostEcho {
  THostEcho()
      : dispatcher("http://+:0/x", THttpChain({}, [](THttpContext& c) {
                     c.Response().SetStatus(200);
                     // The version is a number, 11 for HTTP/1.1. A request without a host gives an
                     // empty name, so its body is just the blank and the version, " 10".
                     c.Response().Send("text/plain", c.Request().Host + " " + std::to_string(c.Request().Version));
                   })) {
    dispatcher.Settings().IdleTimeout = std::chrono::seconds(5);
    dispatcher.Start();
  }
  THttpDispatcher dispatcher;
};

}  // namespace

// The Host rules of HTTP/1.1: the value ends up in redirects and the OpenAPI document, so a
// request without one, with two, or with one that is no host[:port] is refused and the
// connection closed. A later HTTP/1.x is served as HTTP/1.1.
TEST(HttpRequestLine, HostAndVersionRules) {
  THostEcho server;
  struct TCase {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other
    int status;
    std::string body;  // of a 200: host and version
  };
  const std::vector<TCase> cases = {
      {"no Host", {"GET /x/a HTTP/1.1\r\n\r\n"}, 400, ""},
      {"two Hosts", {"GET /x/a HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n"}, 400, ""},
      {"blank in Host", {"GET /x/a HTTP/1.1\r\nHost: a b\r\n\r\n"}, 400, ""},
      {"path in Host", {"GET /x/a HTTP/1.1\r\nHost: x/y\r\n\r\n"}, 400, ""},
      {"user in Host", {"GET /x/a HTTP/1.1\r\nHost: u@h\r\n\r\n"}, 400, ""},
      {"empty Host", {"GET /x/a HTTP/1.1\r\nHost:\r\n\r\n"}, 400, ""},
      {"two Hosts in HTTP/1.0", {"GET /x/a HTTP/1.0\r\nHost: h\r\nHost: i\r\n\r\n"}, 400, ""},
      {"host and port", {"GET /x/a HTTP/1.1\r\nHost: h.example:81\r\n\r\n"}, 200, "h.example:81 11"},
      {"IPv6 literal", {"GET /x/a HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"}, 200, "[::1]:8080 11"},
      {"HTTP/1.0 without Host", {"GET /x/a HTTP/1.0\r\n\r\n"}, 200, " 10"},
      // The target's authority stands in for Host, which is then not looked at.
      {"absolute form", {"GET http://example.org:81/x/a HTTP/1.1\r\n\r\n"}, 200, "example.org:81 11"},
      {"absolute form over a bad Host", {"GET http://example.org/x/a HTTP/1.1\r\nHost: a b\r\n\r\n"}, 200,
       "example.org 11"},
      {"absolute form with a user", {"GET http://u:p@example.org/x/a HTTP/1.1\r\nHost: h\r\n\r\n"}, 200,
       "example.org 11"},
      {"HTTP/1.2", {"GET /x/a HTTP/1.2\r\nHost: h\r\n\r\n"}, 200, "h 11"},
      {"HTTP/1.9 in pieces", {"GET /x/a HTTP/1.", "9\r\nHo", "st: h\r\n\r\n"}, 200, "h 11"},
      {"HTTP/1.12", {"GET /x/a HTTP/1.12\r\nHost: h\r\n\r\n"}, 400, ""},
      {"HTTP/2.0", {"GET /x/a HTTP/2.0\r\nHost: h\r\n\r\n"}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpTestClient client(server.dispatcher.Port());
    for (const auto& piece : c.pieces) {
      client.SendRaw(piece);
      // The pause makes it likely that each piece reaches the server in a read of its own. Sent
      // back to back they could arrive joined, and the version split after "HTTP/1." would go
      // untested.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reads a single answer rather than until the close, since the accepted HTTP/1.1 requests
    // leave the connection open.
    const auto r = client.ReadResponse();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Version, 11);
    if (c.status == 200) {
      EXPECT_EQ(r.Body, c.body);
    } else {
      // After a refusal the answer must announce the close and the server must carry it out.
      EXPECT_FALSE(r.KeepAlive);
      EXPECT_TRUE(client.ServerClosed());
    }
  }
}
