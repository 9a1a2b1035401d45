// Which peers the real binary believes about the client: X-Forwarded-Proto shows in the
// absolute URLs it writes, here the Swagger UI page's document address.
#include <gtest/gtest.h>

#include "HostProcess.h"
#include "HttpClient.h"

namespace {

using namespace kwtest;

struct TCase {
  const char* name;
  const char* ini;          // the settings file
  const char* scheme;       // of the document address the page is given
};

class TrustedProxies : public ::testing::TestWithParam<TCase> {};

// The client connects over loopback, so each case turns on whether its settings cover 127.0.0.1.
// The port is picked before the start because it goes into the settings, the request and the
// expected address alike.
TEST_P(TrustedProxies, OnlyATrustedPeerNamesTheScheme) {
  const auto& c = GetParam();
  THostProcess host;
  const int port = FreeTcpPort();
  host.WriteIni(c.ini);
  host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/tp"})");
  host.Start();
  // The start line has to appear before the client connects, or the request could arrive before
  // anything listens.
  ASSERT_TRUE(host.WaitForLine(StartsWith("ApiServer started at: "))) << host.Stdout() << host.Stderr();
  THttpTestClient client(static_cast<std::uint16_t>(port));
  const auto page = client.Request("GET", "/tp/auth/swaggerui", {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(page.Status, 200);
  const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/tp/auth/openapi/swagger.json";
  EXPECT_NE(page.Body.find(url), std::string::npos) << page.Body;
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TrustedProxies,
    ::testing::Values(TCase{"LoopbackByDefault", "", "https"},
                      TCase{"EmptyIsTheDefault", "[Settings]\ntrustedProxies=\n", "https"},
                      TCase{"ListWithoutThePeer", "[Settings]\ntrustedProxies=10.0.0.0/8, ::1\n", "http"},
                      TCase{"BlockWithThePeer", "[Settings]\ntrustedProxies=10.0.0.0/8, 127.0.0.0/30\n", "https"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first entry is valid, yet the process exits with 1 instead of running with a shortened list,
// and its error output quotes the entry at fault.
TEST(TrustedProxiesSetting, AnEntryThatIsNoAddressStopsTheStart) {
  THostProcess host;
  host.WriteIni("[Settings]\ntrustedProxies=127.0.0.1, proxy.example\n");
  host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(FreeTcpPort()) + R"(/tp"})");
  host.Start();
  EXPECT_EQ(host.WaitForExit(), 1) << host.Stdout();
  EXPECT_NE(host.Stderr().find("\"proxy.example\""), std::string::npos) << host.Stderr();
}

}  // namespace
