// An https base URL end to end: the real binary with a certificate made at test time, the
// private MariaDB behind Login and the task API, curl and Python as independent TLS clients;
// and the certificate store and listener rules in process.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include <openssl/ssl.h>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpTestChains.h"
#include "TlsTestSupport.h"
#include "db/Common.Database.Connection.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"
#include "http/Http.Tls.h"

namespace {

namespace json = boost::json;
using kwtest::RunCommand;

const std::string kSecret = "https_test_secret_0123456789_abcdefgh";

// Stdout of curl verifying the chain against ca: the status code, then the body.
kwtest::TCommandResult Curl(const std::string& ca, const std::string& url, const std::string& extra = "") {
  return RunCommand("curl -sS --max-time 20 --cacert '" + ca + "' -w '\\n%{http_code} %{http_version}' " + extra +
                    " '" + url + "' 2>&1");
}

bool HasLine(const kwtest::THostProcess& host, const kwtest::LinePredicate& pred) {
  for (const auto& line : host.Lines())
    if (pred(line)) return true;
  return false;
}

class HttpsHost : public ::testing::Test {
protected:
  void SetUp() override {
    kwtest::MakeTestCertificate(Path("cert.pem"), Path("key.pem"));
    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
  }

  std::string Path(const std::string& name) const { return (host.Folder() / name).string(); }
  std::string Base() const { return "https://localhost:" + std::to_string(port) + "/kw"; }

  // Starts with cert.pem and key.pem given relative to the executable's folder.
  void Start(const std::string& ini) {
    host.WriteIni(ini);
    host.WriteJson(R"({"url":")" + Base() + R"(","jwtTokenSecret":")" + kSecret +
                   R"(","tlsCertificateFile":"cert.pem","tlsKeyFile":"key.pem"})");
    host.Start();
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("ApiServer started at: "))) << host.Stdout() << host.Stderr();
  }

  kwtest::THostProcess host;
  std::uint16_t port = 0;
};

// With the database behind Login and the task API.
class HttpsServer : public HttpsHost {
protected:
  void SetUp() override {
    if (!kwtest::ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
    HttpsHost::SetUp();
  }

  void TearDown() override { users.RemoveAll(); }

  // A fresh user with a valid link; returns the Login request body.
  std::string LoginBody() {
    return R"({"userId":")" + users.AddWithLink() + R"(","taskId":"T1","urlCode":"code"})";
  }

  TDbConnection db;
  kwtest::TTestUsers users{db};
};

}  // namespace

TEST_F(HttpsServer, LoginAndTaskApiOverAVerifiedChain) {
  Start(kwtest::TestIniText(db));
  const auto login = Curl(Path("cert.pem"), Base() + "/auth/AuthService/Login",
                          "-H 'Content-Type: application/json' --data-binary '" + LoginBody() + "'");
  ASSERT_EQ(login.Status, 0) << login.Output;
  const auto loginEnd = login.Output.rfind('\n');
  ASSERT_EQ(login.Output.substr(loginEnd + 1), "200 1.1") << login.Output;
  const std::string token(json::parse(login.Output.substr(0, loginEnd)).at("value").as_string());

  const auto api = Curl(Path("cert.pem"), Base() + "/api/ApiService/TestApi",
                        "-H 'Content-Type: application/json' -H 'Authorization: Bearer " + token +
                            "' --data-binary '{\"messageText\":\"over tls\"}'");
  ASSERT_EQ(api.Status, 0) << api.Output;
  const auto apiEnd = api.Output.rfind('\n');
  EXPECT_EQ(api.Output.substr(apiEnd + 1), "200 1.1");
  EXPECT_EQ(json::parse(api.Output.substr(0, apiEnd)).at("messageEcho").as_string(), "over tls");

  // The Swagger UI page points its browser at the document over the same scheme.
  const auto page = Curl(Path("cert.pem"), Base() + "/auth/swaggerui");
  EXPECT_NE(page.Output.find("https://localhost:" + std::to_string(port) + "/kw/auth/openapi/swagger.json"),
            std::string::npos)
      << page.Output;

  // Without the certificate as trust anchor, curl must refuse the server.
  const auto untrusted = RunCommand("curl -sS --max-time 20 -o /dev/null '" + Base() + "/app/' 2>&1");
  EXPECT_NE(untrusted.Status, 0) << untrusted.Output;

  // The echo names the files as configured and never shows the key.
  EXPECT_TRUE(HasLine(host, kwtest::Equals("-- tlsCertificateFile: cert.pem [from config]"))) << host.Stdout();
  EXPECT_TRUE(HasLine(host, kwtest::Equals("-- tlsKeyFile: key.pem [from config]")));
  EXPECT_EQ(host.Stdout().find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(HasLine(host, kwtest::Contains("readable by group or others")));
}

TEST_F(HttpsHost, FilesAndTheFolderRedirectGoOverTlsWithAlpnHttp11) {
  host.WriteFile("static/docs/index.html", "<p>docs</p>");
  // Large enough to leave the response buffer: over http it would go to the kernel as a file.
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  host.WriteFile("static/large.bin", large);
  Start("[Settings]\nmemoLogLevel=5\n");
  kwtest::TTlsTestConnection connection(port, Path("cert.pem"));
  EXPECT_EQ(connection.Alpn(), "http/1.1");
  const auto redirect = connection.Get("/kw/app/docs?x=%41");
  EXPECT_EQ(redirect.result_int(), 301);
  EXPECT_EQ(std::string(redirect["Location"]), "https://localhost:" + std::to_string(port) + "/kw/app/docs/?x=%41");
  const auto page = connection.Get("/kw/app/docs/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page.body(), "<p>docs</p>");
  const auto file = connection.Get("/kw/app/large.bin");
  EXPECT_EQ(file.result_int(), 200);
  EXPECT_TRUE(file.body() == large) << "large file differs, " << file.body().size() << " bytes";
  EXPECT_EQ(connection.Get("/kw/app/docs/").body(), "<p>docs</p>");
}

TEST_F(HttpsHost, OnlyTls12AndNewerAreSpoken) {
  if (RunCommand("command -v python3 >/dev/null").Status != 0) GTEST_SKIP() << "python3 is not installed";
  Start("[Settings]\nmemoLogLevel=5\n");
  // The client's own floor is lowered so that it really offers the old versions.
  const std::string script =
      "import socket, ssl, sys\n"
      "v = getattr(ssl.TLSVersion, sys.argv[2])\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
      "c.check_hostname = False\n"
      "c.verify_mode = ssl.CERT_NONE\n"
      "c.set_ciphers('DEFAULT:@SECLEVEL=0')\n"
      "c.minimum_version = v\n"
      "c.maximum_version = v\n"
      "try:\n"
      "    s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20))\n"
      "    print('ok', s.version())\n"
      "except ssl.SSLError as e:\n"
      "    print('refused', e.reason)\n";
  const std::string scriptPath = host.WriteFile("versions.py", script);
  const struct {
    const char* version;
    const char* expected;
  } cases[] = {
      {"TLSv1", "refused TLSV1_ALERT_PROTOCOL_VERSION"},
      {"TLSv1_1", "refused TLSV1_ALERT_PROTOCOL_VERSION"},
      {"TLSv1_2", "ok TLSv1.2"},
      {"TLSv1_3", "ok TLSv1.3"},
  };
  for (const auto& c : cases) {
    const auto r = RunCommand("python3 -W ignore '" + scriptPath + "' " + std::to_string(port) + " " + c.version + " 2>&1");
    EXPECT_EQ(r.Output, std::string(c.expected) + "\n") << c.version;
  }
}

// Key exchange over X25519, P-256 or P-384 only, in both versions: a client offering only a
// finite-field group (ffdhe8192 costs the server ~100 X25519 handshakes) or another curve is
// refused. An RSA certificate, so that TLS 1.2 could also pick a DHE-RSA suite.
TEST_F(HttpsHost, KeyExchangeIsLimitedToX25519P256AndP384) {
  kwtest::MakeTestCertificate(Path("cert.pem"), Path("key.pem"), "Kestrelwick Test", "rsa:2048");
  Start("[Settings]\nmemoLogLevel=5\n");
  const struct {
    const char* options;
    const char* expected;  // the key the server sent, or "refused"
  } cases[] = {
      {"-tls1_3 -groups X25519", "X25519"},
      {"-tls1_3 -groups P-256", "prime256v1"},
      {"-tls1_3 -groups P-384", "secp384r1"},
      {"-tls1_3 -groups ffdhe8192", "refused"},
      {"-tls1_3 -groups ffdhe2048", "refused"},
      {"-tls1_3 -groups P-521", "refused"},
      {"-tls1_2 -groups X25519", "X25519"},
      {"-tls1_2 -groups P-384", "secp384r1"},
      {"-tls1_2 -groups P-521", "refused"},
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384", "refused"},
  };
  for (const auto& c : cases) {
    const auto r = RunCommand("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " " +
                              c.options + " </dev/null 2>&1");
    const auto keyAt = r.Output.find("Server Temp Key: ");
    const std::string key =
        keyAt == std::string::npos ? "" : r.Output.substr(keyAt, r.Output.find('\n', keyAt) - keyAt);
    if (std::string(c.expected) == "refused")
      EXPECT_TRUE(r.Status != 0 && key.empty()) << c.options << ": " << r.Output;
    else
      EXPECT_TRUE(r.Status == 0 && key.find(c.expected) != std::string::npos) << c.options << ": " << r.Output;
  }
}

TEST_F(HttpsHost, PlainHttpOnTheTlsPortIsClosedWithoutAnAnswer) {
  Start("[Settings]\nmemoLogLevel=5\n");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /kw/app/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  const int error = errno;
  ::close(fd);
  // The end comes from the server (EOF or reset), not from the receive limit.
  EXPECT_TRUE(n == 0 || error == ECONNRESET) << "recv: " << std::strerror(error);
  EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;

  // The port goes on serving TLS.
  kwtest::TTlsTestConnection connection(port, Path("cert.pem"));
  EXPECT_EQ(connection.Get("/kw/app/nothing-here").result_int(), 404);
}

TEST_F(HttpsHost, SighupRenewsForNewConnectionsWhileOpenOnesGoOn) {
  host.WriteFile("static/a.txt", "a");
  Start("[Settings]\nmemoLogLevel=5\n");
  const std::string firstCa = host.WriteFile("first-ca.pem", "");
  std::filesystem::copy_file(Path("cert.pem"), firstCa, std::filesystem::copy_options::overwrite_existing);
  kwtest::TTlsTestConnection open(port, firstCa);
  ASSERT_EQ(open.Get("/kw/app/a.txt").body(), "a");

  // A broken pair is logged and the old one stays in use.
  host.WriteFile("cert.pem", "not a certificate\n");
  std::size_t mark = host.LineCount();
  host.Signal(SIGHUP);
  ASSERT_TRUE(kwtest::WaitForLineSince(host, mark, 1, kwtest::Contains("TLS certificate not renewed")))
      << host.Stdout();
  EXPECT_TRUE(HasLine(host, kwtest::Contains("holds no PEM certificate")));
  EXPECT_EQ(kwtest::TTlsTestConnection(port, firstCa).PeerOrganisation(), "Kestrelwick Test");

  kwtest::MakeTestCertificate(Path("cert.pem"), Path("key.pem"), "Renewed");
  mark = host.LineCount();
  host.Signal(SIGHUP);
  ASSERT_TRUE(kwtest::WaitForLineSince(host, mark, 1, kwtest::Contains("TLS certificate loaded again")))
      << host.Stdout();
  kwtest::TTlsTestConnection fresh(port, Path("cert.pem"));
  EXPECT_EQ(fresh.PeerOrganisation(), "Renewed");
  EXPECT_EQ(fresh.Get("/kw/app/a.txt").body(), "a");
  // The connection opened before the renewal still works, on the pair it started with.
  EXPECT_EQ(open.Get("/kw/app/a.txt").body(), "a");
  EXPECT_EQ(open.PeerOrganisation(), "Kestrelwick Test");
  EXPECT_THROW(kwtest::TTlsTestConnection(port, firstCa), boost::system::system_error);

  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0);
}

TEST_F(HttpsHost, KeyReadableByOthersIsWarnedAbout) {
  ::chmod(Path("key.pem").c_str(), 0644);
  Start("[Settings]\nmemoLogLevel=5\n");
  const auto lines = kwtest::LinesSince(host, 0);
  bool warned = false;
  for (const auto& [level, text] : lines)
    warned = warned || (level == 1 && text == "-- Warning: the TLS key file \"" + Path("key.pem") +
                                                  "\" is readable by group or others; make it readable by its "
                                                  "owner only (chmod 600)");
  EXPECT_TRUE(warned) << host.Stdout();
}

TEST_F(HttpsHost, UnusableCertificateSettingsFailTheStart) {
  kwtest::MakeTestCertificate(Path("other-cert.pem"), Path("other-key.pem"), "Other");
  host.WriteFile("garbage.pem", "-----BEGIN NOTHING-----\n");
  const std::string url = Base();
  const struct {
    const char* name;
    std::string members;  // TLS members of the configuration
    std::string message;  // on standard error
  } cases[] = {
      {"https without a pair", "", "The https base URL \"" + url + "\" needs a certificate: set tlsCertificateFile and tlsKeyFile"},
      {"only a certificate", R"(,"tlsCertificateFile":"cert.pem")", "needs a certificate: set tlsCertificateFile and tlsKeyFile"},
      {"missing certificate", R"(,"tlsCertificateFile":"nope.pem","tlsKeyFile":"key.pem")",
       "The TLS certificate file \"" + Path("nope.pem") + "\" cannot be read: No such file or directory"},
      {"folder as key", R"(,"tlsCertificateFile":"cert.pem","tlsKeyFile":"static")",
       "The TLS key file \"" + Path("static") + "\" cannot be read: it is a folder"},
      {"not a certificate", R"(,"tlsCertificateFile":"garbage.pem","tlsKeyFile":"key.pem")",
       "The TLS certificate file \"" + Path("garbage.pem") + "\" holds no PEM certificate"},
      {"key of another certificate", R"(,"tlsCertificateFile":"cert.pem","tlsKeyFile":"other-key.pem")",
       "The TLS key file \"" + Path("other-key.pem") + "\" does not match the certificate in \"" + Path("cert.pem") +
           "\""},
  };
  std::filesystem::create_directories(host.Folder() / "static");
  for (const auto& c : cases) {
    kwtest::THostProcess failing;
    for (const char* file : {"cert.pem", "key.pem", "other-key.pem", "garbage.pem"})
      std::filesystem::copy_file(Path(file), failing.Folder() / file);
    std::filesystem::create_directories(failing.Folder() / "static");
    failing.WriteJson(R"({"url":")" + url + R"(")" + c.members + "}");
    failing.Start();
    EXPECT_EQ(failing.WaitForExit(), 1) << c.name;
    // Paths in the expected texts name this fixture's folder; the failing host has its own.
    std::string expected = c.message;
    for (std::size_t at; (at = expected.find(host.Folder().string())) != std::string::npos;)
      expected.replace(at, host.Folder().string().size(), failing.Folder().string());
    EXPECT_NE(failing.Stderr().find(expected), std::string::npos) << c.name << "\n" << failing.Stderr();
    EXPECT_FALSE(HasLine(failing, kwtest::StartsWith("Auth server module listening"))) << c.name;
  }
}

// ---- in process ----------------------------------------------------------------------------

namespace {

class TlsStore : public ::testing::Test {
protected:
  void SetUp() override {
    char folder[] = "/tmp/kw_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir = folder;
    kwtest::MakeTestCertificate(cert(), key(), "First");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
  }
  std::string cert() const { return dir + "/cert.pem"; }
  std::string key() const { return dir + "/key.pem"; }

  std::string dir;
};

// A TLS client on OpenSSL itself, which can put several records on the wire in one write.
class TRawTlsClient {
public:
  TRawTlsClient(std::uint16_t port, const std::string& caFile) : FContext(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(FContext, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
    // A hung server fails the test instead of hanging it.
    timeval limit{20, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    FSsl = SSL_new(FContext);
    SSL_set_fd(FSsl, FFd);
    SSL_set_tlsext_host_name(FSsl, "localhost");
    if (SSL_connect(FSsl) != 1) throw std::runtime_error("TLS handshake failed");
  }
  ~TRawTlsClient() {
    SSL_free(FSsl);
    SSL_CTX_free(FContext);
    ::close(FFd);
  }
  TRawTlsClient(const TRawTlsClient&) = delete;
  TRawTlsClient& operator=(const TRawTlsClient&) = delete;

  // Each text in a record of its own; all of them leave in one send.
  void WriteRecords(const std::vector<std::string>& texts) {
    BIO* socket = SSL_get_wbio(FSsl);
    BIO_up_ref(socket);
    BIO* buffered = BIO_push(BIO_new(BIO_f_buffer()), socket);
    SSL_set0_wbio(FSsl, buffered);
    for (const auto& text : texts)
      if (SSL_write(FSsl, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
        throw std::runtime_error("SSL_write failed");
    BIO_flush(buffered);
  }

  // What the server sends until the text appears, the server closes or 20 s pass in silence.
  std::string ReadUntil(const std::string& text) {
    std::string received;
    char buffer[4096];
    while (received.find(text) == std::string::npos) {
      const int n = SSL_read(FSsl, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

private:
  SSL_CTX* FContext;
  SSL* FSsl = nullptr;
  int FFd = -1;
};

}  // namespace

// The second record is taken in by OpenSSL along with the first, so the socket never reports
// it again: it must be answered all the same, by the connection's thread or a worker.
TEST_F(TlsStore, RequestsPipelinedInSeparateRecordsAreAllAnswered) {
  const auto pair = std::make_shared<TTlsCredentials>(cert(), key());
  for (const bool inlineAnswers : {true, false}) {
    THttpDispatcher dispatcher("https://localhost:0/p", THttpChain({}, [](THttpContext& c) {
                                 c.Response().SetStatus(200);
                                 c.Response().Send("text/plain", "answer to " + c.Request().Path);
                               }));
    dispatcher.Settings().TlsCredentials = pair;
    if (inlineAnswers) dispatcher.SetInlineRequests([](const THttpRequest&) { return true; });
    dispatcher.Start();
    TRawTlsClient client(dispatcher.Port(), cert());
    client.WriteRecords({"GET /p/one HTTP/1.1\r\nHost: localhost\r\n\r\n",
                         "GET /p/two HTTP/1.1\r\nHost: localhost\r\n\r\n"});
    const std::string answers = client.ReadUntil("answer to /p/two");
    EXPECT_NE(answers.find("answer to /p/one"), std::string::npos) << inlineAnswers << answers;
    EXPECT_NE(answers.find("answer to /p/two"), std::string::npos) << inlineAnswers << answers;
  }
}

// A TLS answer that the client never reads must not hold the worker past the write deadline.
TEST_F(TlsStore, AClientThatStopsReadingReleasesTheWorker) {
  std::promise<std::string> outcome;
  THttpDispatcher dispatcher("https://localhost:0/x", kwtest::GigabyteAnswer(outcome));
  dispatcher.Settings().TlsCredentials = std::make_shared<TTlsCredentials>(cert(), key());
  dispatcher.Settings().WriteTimeout = std::chrono::milliseconds(300);
  dispatcher.Start();
  TRawTlsClient client(dispatcher.Port(), cert());
  client.WriteRecords({"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"});
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the worker is still writing";
  EXPECT_EQ(result.get(), "failed");
}

TEST_F(TlsStore, ChangedFilesAreLoadedOnlyOncePerCheckInterval) {
  const struct {
    std::chrono::milliseconds interval;
    bool renewed;
  } cases[] = {{std::chrono::milliseconds(0), true}, {std::chrono::hours(1), false}};
  for (const auto& c : cases) {
    kwtest::MakeTestCertificate(cert(), key(), "First");
    TTlsCredentials credentials(cert(), key(), c.interval);
    const auto before = credentials.Context();
    kwtest::MakeTestCertificate(cert(), key(), "Second");
    EXPECT_EQ(credentials.Context() != before, c.renewed) << c.interval.count();
  }
}

TEST_F(TlsStore, ABrokenChangeKeepsThePairInUseAndIsTriedOnce) {
  TTlsCredentials credentials(cert(), key(), std::chrono::milliseconds(0));
  const auto before = credentials.Context();
  std::ofstream(key(), std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(credentials.Context(), before);
  EXPECT_FALSE(credentials.Reload());
  EXPECT_EQ(credentials.Context(), before);
}

TEST_F(TlsStore, PortsKeepOneSchemeAndHttpsNeedsAPair) {
  THttpDispatcher http("http://localhost:0/plain", THttpChain({}, [](THttpContext&) {}));
  http.Start();
  const std::string onSamePort = "https://localhost:" + std::to_string(http.Port()) + "/secure";

  THttpDispatcher withoutPair(onSamePort, THttpChain({}, [](THttpContext&) {}));
  withoutPair.SetListeners(http.Listeners());
  EXPECT_THROW(
      {
        try {
          withoutPair.Start();
        } catch (const THttpListenerError& e) {
          EXPECT_NE(std::string(e.what()).find("same scheme"), std::string::npos) << e.what();
          throw;
        }
      },
      THttpListenerError);

  THttpDispatcher secure("https://localhost:0/secure", THttpChain({}, [](THttpContext&) {}));
  secure.Settings().TlsCredentials = std::make_shared<TTlsCredentials>(cert(), key());
  secure.Start();
  THttpDispatcher plainOnTls("http://localhost:" + std::to_string(secure.Port()) + "/plain",
                             THttpChain({}, [](THttpContext&) {}));
  plainOnTls.SetListeners(secure.Listeners());
  plainOnTls.Settings().TlsCredentials = secure.Settings().TlsCredentials;
  EXPECT_THROW(plainOnTls.Start(), THttpListenerError);

  THttpDispatcher noPair("https://localhost:0/other", THttpChain({}, [](THttpContext&) {}));
  EXPECT_THROW(noPair.Start(), THttpListenerError);
}
