#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "HttpClient.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"

namespace {

THttpChain HandlerChain(THttpHandler handler) { return THttpChain({}, std::move(handler)); }

// A dispatcher on a free port whose handler answers with the request path.
struct TEchoServer {
  explicit TEchoServer(const std::string& path = "/kw/api")
      : dispatcher("http://+:0" + path, HandlerChain([](THttpContext& c) {
                     c.Response().SetStatus(200);
                     c.Response().Send("text/plain", c.Request().Method + " " + c.Request().Path +
                                                         c.Request().Query);
                   })) {
    dispatcher.Start();
  }
  std::uint16_t Port() const { return dispatcher.Port(); }
  THttpDispatcher dispatcher;
};

}  // namespace

TEST(HttpListener, AnswersUnderItsPrefixOnly) {
  TEchoServer server;
  THttpTestClient client(server.Port());
  auto ok = client.Request("GET", "/KW/Api/ApiService/x?a=%20");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "GET /KW/Api/ApiService/x?a=%20");
  EXPECT_EQ(ok.Header("Content-Length"), std::to_string(ok.Body.size()));

  // Segment matching: a longer last segment is another path.
  auto other = client.Request("GET", "/kw/apix");
  EXPECT_EQ(other.Status, 404);
  EXPECT_EQ(other.Body, "");
  EXPECT_EQ(other.Header("Content-Length"), "0");
  EXPECT_TRUE(other.KeepAlive);
}

TEST(HttpListener, ServersShareOnePortAndPrefixesAreExclusive) {
  TEchoServer api("/kw/api");
  THttpDispatcher auth("http://localhost:" + std::to_string(api.Port()) + "/kw/auth/",
                       HandlerChain([](THttpContext& c) {
                         c.Response().SetStatus(200);
                         c.Response().Send("text/plain", "auth");
                       }));
  auth.SetListeners(api.dispatcher.Listeners());
  auth.Start();
  EXPECT_TRUE(auth.Active());
  EXPECT_EQ(auth.Port(), api.Port());

  THttpTestClient client(api.Port());
  EXPECT_EQ(client.Request("GET", "/kw/auth/x").Body, "auth");
  EXPECT_EQ(client.Request("GET", "/kw/api/x").Body, "GET /kw/api/x");

  // The same prefix, written differently, is still the same prefix.
  THttpDispatcher again("http://+:" + std::to_string(api.Port()) + "/KW/Auth", HandlerChain(nullptr));
  again.SetListeners(api.dispatcher.Listeners());
  EXPECT_THROW(again.Start(), THttpListenerError);
  EXPECT_FALSE(again.Active());

  // Releasing one prefix leaves the other served on the same port.
  auth.Stop();
  EXPECT_FALSE(auth.Active());
  EXPECT_EQ(client.Request("GET", "/kw/auth/x").Status, 404);
  EXPECT_EQ(client.Request("GET", "/kw/api/x").Status, 200);
}

// One listener serves a port, so a second server on it must want the same listener settings;
// only its body limit is its own.
TEST(HttpListener, SharedPortRefusesOtherListenerSettings) {
  TEchoServer api("/kw/api");
  const std::string base = "http://+:" + std::to_string(api.Port());
  struct TCase {
    const char* setting;
    void (*change)(THttpServerSettings&);
  };
  const TCase cases[] = {
      {"MaxConnections", [](THttpServerSettings& s) { s.MaxConnections = 7; }},
      {"BodyMemoryBudget", [](THttpServerSettings& s) { s.BodyMemoryBudget = 1024; }},
      {"BindAddress", [](THttpServerSettings& s) { s.BindAddress = "127.0.0.1"; }},
      {"TrustedProxies", [](THttpServerSettings& s) {
         s.TrustedProxies = std::make_shared<const TTrustedProxies>(TTrustedProxies::Parse("10.0.0.0/8"));
       }},
  };
  for (const auto& c : cases) {
    THttpDispatcher other(base + "/kw/auth", HandlerChain(nullptr));
    other.SetListeners(api.dispatcher.Listeners());
    c.change(other.Settings());
    try {
      other.Start();
      ADD_FAILURE() << c.setting << ": started with other listener settings";
    } catch (const THttpListenerError& e) {
      const std::string message = e.what();
      for (const std::string& part : {std::to_string(api.Port()), base + "/kw/api", base + "/kw/auth",
                                      std::string(c.setting)})
        EXPECT_NE(message.find(part), std::string::npos) << part << " not in: " << message;
    }
    EXPECT_FALSE(other.Active()) << c.setting;
  }

  // The same limits, trusted proxies parsed anew, and a body limit of its own: the port is shared.
  THttpDispatcher auth(base + "/kw/auth", HandlerChain([](THttpContext& c) {
                         c.Response().SetStatus(200);
                         c.Response().Send("text/plain", "auth");
                       }));
  auth.SetListeners(api.dispatcher.Listeners());
  auth.Settings().TrustedProxies = std::make_shared<const TTrustedProxies>(TTrustedProxies::Parse("127.0.0.0/8, ::1"));
  auth.Settings().MaxBodyBytes = 16;
  ASSERT_NO_THROW(auth.Start());
  THttpTestClient client(api.Port());
  EXPECT_EQ(client.Request("GET", "/kw/auth/x").Body, "auth");
  EXPECT_EQ(client.Request("POST", "/kw/api/x", {}, std::string(17, 'x')).Status, 200);
  EXPECT_EQ(client.Request("POST", "/kw/auth/x", {}, std::string(17, 'x')).Status, 413);
}

TEST(HttpListener, RefusesMalformedUrlsAndForeignPorts) {
  for (const char* url : {"not a url", "ftp://host/x", "http:///nohost", "http://host:99999/x", "https://+:0/x"}) {
    THttpDispatcher dispatcher(url, HandlerChain(nullptr));
    EXPECT_THROW(dispatcher.Start(), THttpListenerError) << url;
  }

  // A socket this registry does not own holds the port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor foreign(io, {boost::asio::ip::tcp::v4(), 0});
  const auto port = foreign.local_endpoint().port();
  THttpDispatcher dispatcher("http://+:" + std::to_string(port) + "/x", HandlerChain(nullptr));
  try {
    dispatcher.Start();
    ADD_FAILURE() << "started on a port held elsewhere";
  } catch (const THttpListenerError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
  }
}

namespace {

struct TThrowCase {
  const char* name;
  bool writeFirst;
};

class HttpListenerErrors : public ::testing::TestWithParam<TThrowCase> {};

}  // namespace

TEST_P(HttpListenerErrors, EscapingErrorBecomesA500OrACloseAfterHeaders) {
  const bool writeFirst = GetParam().writeFirst;
  THttpDispatcher dispatcher("http://+:0/x", HandlerChain([writeFirst](THttpContext& c) {
                               c.Response().SetHeader("X-Before", "1");
                               c.Response().SetStatus(201);
                               if (writeFirst) c.Response().Write("partial");
                               throw std::out_of_range("index 7");
                             }));
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  if (!writeFirst) {
    auto r = client.Request("GET", "/x");
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_FALSE(r.Has("X-Before"));
    EXPECT_EQ(r.Body, "Exception Class: out_of_range \r\nMessage: index 7");
    EXPECT_EQ(client.Request("GET", "/x").Status, 500) << "connection stays usable";
  } else {
    client.SendRequest("GET", "/x");
    const std::string raw = client.ReadAll();
    // No error answer follows what was sent, and the chunked body never ends: the connection
    // was closed instead.
    EXPECT_EQ(raw.find("500"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << raw;
  }
}

INSTANTIATE_TEST_SUITE_P(All, HttpListenerErrors,
                         ::testing::Values(TThrowCase{"BeforeHeaders", false}, TThrowCase{"AfterHeaders", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpListener, Http10PipeliningAndHead) {
  TEchoServer server;
  {
    THttpTestClient client(server.Port());
    auto r = client.Request("GET", "/kw/api/a", {}, {}, 10);
    EXPECT_EQ(r.Status, 200);
    EXPECT_FALSE(r.KeepAlive);
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    THttpTestClient client(server.Port());
    auto r = client.Request("GET", "/kw/api/a", {{"Connection", "keep-alive"}}, {}, 10);
    EXPECT_TRUE(r.KeepAlive);
    EXPECT_EQ(client.Request("GET", "/kw/api/b", {{"Connection", "keep-alive"}}, {}, 10).Body, "GET /kw/api/b");
  }
  {
    THttpTestClient client(server.Port());
    client.SendRaw("GET /kw/api/1 HTTP/1.1\r\nHost: h\r\n\r\nHEAD /kw/api/22 HTTP/1.1\r\nHost: h\r\n\r\n"
                   "GET /kw/api/3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().Body, "GET /kw/api/1");
    auto head = client.ReadResponse(true);
    EXPECT_EQ(head.Header("Content-Length"), "15");
    EXPECT_EQ(head.Body, "");
    auto last = client.ReadResponse();
    EXPECT_EQ(last.Body, "GET /kw/api/3");
    EXPECT_FALSE(last.KeepAlive);
    EXPECT_TRUE(client.ServerClosed());
  }
}

// Connections are spread over the listener's I/O threads, which each look routes up in their
// own copy: a prefix released and taken again must be the new server's on every thread, and
// the released server must be let go, not kept alive by a copy.
TEST(HttpListener, APrefixReleasedAndTakenAgainIsTheNewServersOnEveryConnection) {
  TEchoServer api("/kw/api");
  const std::string url = "http://+:" + std::to_string(api.Port()) + "/kw/auth";
  const auto answering = [](std::string text, std::shared_ptr<int> token) {
    return HandlerChain([text = std::move(text), token = std::move(token)](THttpContext& c) {
      c.Response().SetStatus(200);
      c.Response().Send("text/plain", text);
    });
  };
  const auto bodies = [&] {
    std::vector<std::string> seen;
    std::vector<std::unique_ptr<THttpTestClient>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<THttpTestClient>(api.Port()));
    for (auto& client : clients) seen.push_back(client->Request("GET", "/kw/auth/x").Body);
    return seen;
  };

  auto token = std::make_shared<int>(0);
  auto old = std::make_unique<THttpDispatcher>(url, answering("old", token));
  old->SetListeners(api.dispatcher.Listeners());
  old->Start();
  EXPECT_EQ(bodies(), std::vector<std::string>(8, "old"));
  old->Stop();
  old.reset();
  EXPECT_EQ(token.use_count(), 1) << "the released server is still held";

  THttpDispatcher again(url, answering("new", nullptr));
  again.SetListeners(api.dispatcher.Listeners());
  again.Start();
  EXPECT_EQ(bodies(), std::vector<std::string>(8, "new"));
}

TEST(HttpListener, AbsoluteFormTargetsAreRoutedByTheirPath) {
  THttpDispatcher dispatcher("http://+:0/kw/api", HandlerChain([](THttpContext& c) {
                               c.Response().SetStatus(200);
                               c.Response().Send("text/plain", c.Request().Host + "|" + c.Request().Path + "|" +
                                                                   c.Request().Query);
                             }));
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  EXPECT_EQ(client.Request("GET", "http://example.org:81/kw/api/x?y=%31").Body, "example.org:81|/kw/api/x|?y=%31");
  EXPECT_EQ(client.Request("GET", "/kw/api/x", {{"Host", "h:9"}}).Body, "h:9|/kw/api/x|");
}

TEST(HttpListener, SocketsAreNotInheritedByStartedPrograms) {
  TEchoServer server;
  THttpTestClient client(server.Port());
  ASSERT_EQ(client.Request("GET", "/kw/api/x").Status, 200);
  // Every socket of the server on its port: the listening one and the accepted connection.
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) continue;
    if (ntohs(address.sin_port) != server.Port()) continue;
    ++found;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_EQ(found, 2);
}

namespace {

// A request whose header and body sizes are chosen by the case, and what the handler below
// answers to it: the padding header's value, "|", the body.
struct TSizedRequest {
  std::string Bytes;
  std::string Echo;
};

TSizedRequest SizedRequest(std::size_t total, std::size_t body, char fill) {
  const std::string head = "POST /kw/api/sized HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body) + "\r\nX-Pad: ";
  const std::size_t fixed = head.size() + 4 + body;
  const std::string pad(total > fixed ? total - fixed : 1, fill);
  const std::string content(body, static_cast<char>(fill + 1));
  return {head + pad + "\r\n\r\n" + content, pad + "|" + content};
}

struct TSizeCase {
  std::size_t Total;  // whole request, header and body
  std::size_t Body;
  std::size_t Split;  // 0: in one write; else the first write ends here and the rest follows later
};

class HttpListenerRequestSizes : public ::testing::TestWithParam<TSizeCase> {};

}  // namespace

// A connection's next request starts arriving in a small slot of its own: requests smaller,
// exactly as large and larger than it, split anywhere or back to back, must all arrive whole.
TEST_P(HttpListenerRequestSizes, ArriveWholeAtAnySizeAndSplit) {
  const TSizeCase c = GetParam();
  THttpDispatcher dispatcher("http://+:0/kw/api", HandlerChain([](THttpContext& x) {
                               const std::string* pad = x.Request().Headers.Find("X-Pad");
                               x.Response().SetStatus(200);
                               x.Response().Send("text/plain", (pad ? *pad : std::string("-")) + "|" + x.Request().Body);
                             }));
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  for (const char fill : {'a', 'c'}) {
    const TSizedRequest request = SizedRequest(c.Total, c.Body, fill);
    ASSERT_EQ(request.Bytes.size(), c.Total);
    if (c.Split == 0) {
      client.SendRaw(request.Bytes);
    } else {
      client.SendRaw(std::string_view(request.Bytes).substr(0, c.Split));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      client.SendRaw(std::string_view(request.Bytes).substr(c.Split));
    }
    const auto answer = client.ReadResponse();
    ASSERT_EQ(answer.Status, 200) << "fill " << fill;
    EXPECT_EQ(answer.Body, request.Echo) << "fill " << fill;
  }
  // Two requests in one write: the second starts inside the first read or after it.
  const TSizedRequest first = SizedRequest(c.Total, c.Body, 'e');
  const TSizedRequest second = SizedRequest(c.Total, c.Body, 'g');
  client.SendRaw(first.Bytes + second.Bytes);
  EXPECT_EQ(client.ReadResponse().Body, first.Echo);
  EXPECT_EQ(client.ReadResponse().Body, second.Echo);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HttpListenerRequestSizes,
                         ::testing::Values(TSizeCase{80, 0, 0}, TSizeCase{511, 0, 0}, TSizeCase{512, 0, 0},
                                           TSizeCase{513, 0, 0}, TSizeCase{512, 100, 0}, TSizeCase{700, 300, 0},
                                           TSizeCase{6000, 0, 0}, TSizeCase{6000, 2000, 0}, TSizeCase{512, 0, 511},
                                           TSizeCase{513, 0, 512}, TSizeCase{1500, 200, 1},
                                           TSizeCase{1500, 200, 600}));
