// The settings file is read again whenever it has changed, however quickly edits follow.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <boost/json/parse.hpp>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpClient.h"

using kwtest::Env;

TEST(SettingsReread, EveryEditAppliesToTheNextCall) {
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  kwtest::THostProcess host;
  auto ini = [&](const std::string& version) {
    host.WriteIni("[Settings]\nwebClientVersion=" + version + "\n" + kwtest::TestDatabaseSection());
  };
  const int port = kwtest::FreeTcpPort();
  ini("1.0.1");
  host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/kw\"}");
  host.Start();
  ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("AuthServer started at: "))) << host.Stdout() << host.Stderr();
  auto expected = [&] {
    THttpTestClient client(static_cast<std::uint16_t>(port));
    const auto r = client.Request("POST", "/kw/auth/AuthService/VerifyVersion", {{"Content-Type", "application/json"}},
                                  R"({"ClientVersion":"x"})");
    return std::string(boost::json::parse(r.Body).at("webClientVersion").as_string());
  };
  // Edits of the same size within one clock tick, then one to a file that has been quiet.
  EXPECT_EQ(expected(), "1.0.1");
  ini("1.0.2");
  EXPECT_EQ(expected(), "1.0.2");
  ini("1.0.3");
  EXPECT_EQ(expected(), "1.0.3");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(expected(), "1.0.3");
  EXPECT_EQ(expected(), "1.0.3");
  ini("1.0.4");
  EXPECT_EQ(expected(), "1.0.4");
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitForExit(), 0);
}
