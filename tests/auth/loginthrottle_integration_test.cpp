// Failed-login throttling in the real binary against the private MariaDB: small limits and
// windows in the settings file keep the cases quick.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "db/Common.Database.Connection.h"

namespace {

using namespace std::chrono_literals;
using kwtest::Equals;

// Each test calls StartHost itself, because the limits differ and the host reads them from the
// file written before it starts. Login and Metric need the ports chosen there; until then both are
// 0.
class AuthThrottle : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip here passes over the test body, but TearDown still runs, with no users added.
    if (!kwtest::ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  }

  void TearDown() override { users.RemoveAll(); }

  void StartHost(const std::string& settings) {
    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    adminPort = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host.WriteIni(kwtest::TestIniText(db, settings));
    // The admin URL gets a port of its own; Metric reads /metrics there, apart from the logins.
    host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/th\", \"adminUrl\": \"http://127.0.0.1:" +
                   std::to_string(adminPort) + "/\"}");
    host.Start();
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("AuthServer started at: "))) << host.Stdout() << host.Stderr();
  }

  // A Login from the given local address, with X-Forwarded-For when one is given.
  THttpTestResponse Login(const std::string& user, const std::string& code, const std::string& from = "127.0.0.1",
                          const std::string& forwardedFor = "") {
    THttpTestClient client(port, "127.0.0.1", from);
    THttpTestHeaders headers = {{"Content-Type", "application/json"}};
    if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
    const boost::json::object body{{"userId", user}, {"taskId", "T1"}, {"urlCode", code}};
    return client.Request("POST", "/th/auth/AuthService/Login", headers, boost::json::serialize(body));
  }

  // Counts what has been logged so far without waiting, so the lines in question must already be
  // out.
  std::size_t Count(int level, const std::string& text) {
    std::size_t n = 0;
    for (const auto& [l, t] : kwtest::LinesSince(host, 0)) n += l == level && t == text;
    return n;
  }

  // Searches from the first line on, so it also finds a line written before the call.
  bool WaitForLine(int level, const std::string& text) { return kwtest::WaitForLineSince(host, 0, level, Equals(text)); }

  // The newline before the name and the blank after it keep comment lines and longer names from
  // matching. With "\nab 17\n" and the name "ab", at is 0, the value starts at 0 + 2 + 2 = 4 and
  // its length is 6 - 0 - 2 - 2 = 2, giving "17". An absent metric gives "".
  std::string Metric(const std::string& name) {
    THttpTestClient client(adminPort);
    const std::string body = client.Request("GET", "/metrics").Body;
    const auto at = body.find("\n" + name + " ");
    return at == std::string::npos ? "" : body.substr(at + name.size() + 2, body.find('\n', at + 1) - at - name.size() - 2);
  }

  // The remaining wait depends on timing, so it is checked as a range, and the message must repeat
  // the header's number. A status other than 429 returns before the header is converted, since
  // stoi throws on text without a number.
  static void ExpectThrottled(const THttpTestResponse& r, int window) {
    ASSERT_EQ(r.Status, 429) << r.Body;
    const int retry = std::stoi(std::string(r.Header("Retry-After")));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, window);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    const auto error = boost::json::parse(r.Body).at("error");
    EXPECT_EQ(error.at("code").as_string(), "TooManyRequests");
    EXPECT_EQ(error.at("message").as_string(), "Too many failed logins: try again in " + std::to_string(retry) + " seconds");
  }

  TDbConnection db;
  // Built on db, so it has to be declared after it; destruction then runs in reverse, users before
  // db.
  kwtest::TTestUsers users{db};
  kwtest::THostProcess host;
  std::uint16_t port = 0, adminPort = 0;
};

TEST_F(AuthThrottle, AnAddressAtItsLimitIsRefusedUntilItsWindowPasses) {
  const std::string user = users.AddWithLink("T1", "right");
  // A user limit of 0 turns counting by user off; otherwise the same user's failures could also
  // affect the login from 127.0.0.1.
  StartHost("loginFailureLimit=3\nloginFailureWindowSeconds=2\nloginUserFailureLimit=0");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(user, "wrong", "127.0.0.2").Status, 401);
  ASSERT_TRUE(WaitForLine(2, "Login throttled: address \"127.0.0.2\" had 3 failed logins within 2 seconds"));

  const auto refused = Login(user, "right", "127.0.0.2");
  ExpectThrottled(refused, 2);
  EXPECT_EQ(Login(user, "right", "127.0.0.1").Status, 200) << "another address logs in meanwhile";
  EXPECT_EQ(Metric("kestrelwick_login_throttled_total"), "1");

  // The end is told when the window passes, not at the next Login.
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(std::string(refused.Header("Retry-After")))));
  ASSERT_TRUE(WaitForLine(2, "Login throttling ended: address \"127.0.0.2\", 1 logins refused meanwhile"));
  EXPECT_EQ(Login(user, "right", "127.0.0.2").Status, 200);
  // The refusals before the limit kept their lines; the throttled one wrote none of its own.
  EXPECT_EQ(Count(2, "Login Error: Invalid code or expired link"), 3u);
  std::size_t entries = 0;
  for (const auto& [level, text] : kwtest::LinesSince(host, 0)) entries += text.rfind("AuthService.Login - ", 0) == 0;
  EXPECT_EQ(entries, 5u);
  // Nor was a database module made for it.
  EXPECT_EQ(Count(5, "TAuthDatabase.DataModuleCreate"), 5u);
}

struct TForwardedCase {
  const char* name;
  // Put in front of the other settings, so it brings its own line end; empty leaves the default,
  // which trusts loopback.
  const char* trusted;    // the trustedProxies line
  int otherClient;        // the status of the other forwarded client's right code
  const char* throttled;  // the address the log names
};

class AuthThrottleForwarded : public AuthThrottle, public ::testing::WithParamInterface<TForwardedCase> {};

TEST_P(AuthThrottleForwarded, ClientsAreCountedApartOnlyBehindATrustedPeer) {
  const auto& c = GetParam();
  const std::string user = users.AddWithLink("T1", "right");
  // The window is not set, so the expected line names the default of 60 seconds.
  StartHost(std::string(c.trusted) + "loginFailureLimit=2\nloginUserFailureLimit=0");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Login(user, "wrong", "127.0.0.1", "203.0.113.1").Status, 401);
  ASSERT_TRUE(WaitForLine(2, std::string("Login throttled: address \"") + c.throttled +
                                 "\" had 2 failed logins within 60 seconds"));
  EXPECT_EQ(Login(user, "right", "127.0.0.1", "203.0.113.1").Status, 429);
  // Both forwarded clients arrive from 127.0.0.1. Behind a trusted peer the second has a count of
  // its own and gets 200; otherwise the header is ignored, both share the peer's count, and even
  // the right code gets 429.
  EXPECT_EQ(Login(user, "right", "127.0.0.1", "203.0.113.2").Status, c.otherClient);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, AuthThrottleForwarded,
    ::testing::Values(TForwardedCase{"LoopbackProxy", "", 200, "203.0.113.1"},
                      TForwardedCase{"UntrustedPeer", "trustedProxies=10.0.0.0/8\n", 429, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthThrottle, AUserIsThrottledAcrossAddressesAndTheOperatorIsTold) {
  const std::string user = users.AddWithLink("T1", "right");
  const std::string other = users.AddWithLink("T1", "right");
  // An address limit of 100 stays out of reach, so the refusal can only come from the user's three
  // failures, each under a different address.
  StartHost("loginFailureLimit=100\nloginUserFailureLimit=3");
  EXPECT_EQ(Login(user, "wrong", "127.0.0.1", "198.51.100.1").Status, 401);
  EXPECT_EQ(Login(user, "wrong", "127.0.0.1", "198.51.100.2").Status, 401);
  EXPECT_EQ(Login(user, "wrong", "127.0.0.2").Status, 401);
  ASSERT_TRUE(WaitForLine(1, "Login throttled: user \"" + user + "\" had 3 failed logins within 3600 seconds"));
  ExpectThrottled(Login(user, "right", "127.0.0.1", "198.51.100.4"), 3600);
  EXPECT_EQ(Login(other, "right", "127.0.0.2").Status, 200);
}

TEST_F(AuthThrottle, AFloodOfAddressesPushesOutTheOldestCounts) {
  const std::string user = users.AddWithLink("T1", "right");
  // Thirty new addresses against room for 20 push the guesser out. Had its two failures been kept,
  // the first of the three later tries would reach the limit of 3 and the second would get 429
  // instead of 401.
  StartHost("loginFailureLimit=3\nloginUserFailureLimit=0\nloginFailureMaxAddresses=20");
  const std::string guesser = "192.0.2.1";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Login(user, "wrong", "127.0.0.1", guesser).Status, 401);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Login(user, "wrong", "127.0.0.1", "10.1.0." + std::to_string(i)).Status, 401);
  // Its two failures were dropped for newer addresses: three more are needed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(user, "wrong", "127.0.0.1", guesser).Status, 401);
  EXPECT_EQ(Login(user, "right", "127.0.0.1", guesser).Status, 429);
}

}  // namespace
