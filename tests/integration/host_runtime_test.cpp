// Two hosts in one process, each with its own configuration on its own port: each serves its
// own files under its own base path and accepts only tokens signed with its own secret, and
// freeing one leaves the other serving.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ExeFolder.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "app/Host.Runtime.h"
#include "http/Http.Jws.h"

namespace fs = std::filesystem;

namespace {

class THostsSideBySide : public kwtest::TExeFolderTest {
protected:
  // A configuration on a port of its own, with a web folder whose page says AName.
  std::shared_ptr<const TServerConfig> Config(const std::string& AName, int APort) {
    auto config = std::make_shared<TServerConfig>();
    config->url = "http://127.0.0.1:" + std::to_string(APort) + "/" + AName;
    config->webAppFolder = (folder / AName).string();
    config->jwtTokenSecret = "the signing secret of host " + AName + ", long enough for HS256";
    fs::create_directory(folder / AName);
    std::ofstream(folder / AName / "index.html") << "page of " << AName;
    return config;
  }

  static std::string Token(const TServerConfig& AConfig) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return Jws::BuildLoginToken({{"user_id", "1"}}, now, AConfig.jwtTokenSecret);
  }
};

}  // namespace

TEST_F(THostsSideBySide, EachAnswersAsConfigured) {
  const int portA = kwtest::FreeTcpPort(), portB = kwtest::FreeTcpPort();
  auto a = std::make_unique<THostRuntime>(Config("a", portA));
  auto b = std::make_unique<THostRuntime>(Config("b", portB));
  a->StartServers();
  b->StartServers();

  struct TCase {
    int port;
    const char* path;
    int status;
    std::string body;
  };
  const TCase files[] = {
      {portA, "/a/app/index.html", 200, "page of a"},
      {portB, "/b/app/index.html", 200, "page of b"},
      {portA, "/b/app/index.html", 404, ""},
      {portB, "/a/app/index.html", 404, ""},
  };
  for (const auto& c : files) {
    THttpTestClient client(c.port);
    const auto r = client.Request("GET", c.path);
    EXPECT_EQ(r.Status, c.status) << c.port << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.Body, c.body) << c.port << c.path;
    }
  }

  // A token passes only the token check of the host whose secret signed it (past the check, an
  // operation that does not exist is a 404).
  const TCase tokens[] = {
      {portA, "/a/api/ApiService/NoSuchOperation", 404, Token(*a->Config)},
      {portA, "/a/api/ApiService/NoSuchOperation", 401, Token(*b->Config)},
      {portB, "/b/api/ApiService/NoSuchOperation", 404, Token(*b->Config)},
      {portB, "/b/api/ApiService/NoSuchOperation", 401, Token(*a->Config)},
  };
  for (const auto& c : tokens) {
    THttpTestClient client(c.port);
    EXPECT_EQ(client.Request("POST", c.path, {{"Authorization", "Bearer " + c.body}}, "{}").Status, c.status)
        << c.port << c.path;
  }

  // Freeing one host closes its port only.
  a.reset();
  THttpTestClient after(portB);
  EXPECT_EQ(after.Request("GET", "/b/app/index.html").Body, "page of b");
}
