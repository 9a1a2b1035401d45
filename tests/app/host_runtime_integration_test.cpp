// Two hosts in one process, each with its own configuration on its own port: each serves its
// own files under its own base path and accepts only tokens signed with its own secret, and
// stopping or freeing one leaves the other serving.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "ExeFolder.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "RawClient.h"
#include "app/Host.Runtime.h"
#include "http/Http.Jws.h"

namespace fs = std::filesystem;

namespace {

class THostsSideBySide : public kwtest::TExeFolderTest {
protected:
  // A configuration on a port of its own, with a web folder whose page says AName and a file
  // too big for the socket buffers.
  std::shared_ptr<const TServerConfig> Config(const std::string& AName, int APort) {
    auto config = std::make_shared<TServerConfig>();
    config->url = "http://127.0.0.1:" + std::to_string(APort) + "/" + AName;
    config->webAppFolder = (folder / AName).string();
    config->jwtTokenSecret = "the signing secret of host " + AName + ", long enough for HS256";
    fs::create_directory(folder / AName);
    std::ofstream(folder / AName / "index.html") << "page of " << AName;
    std::ofstream(folder / AName / "big.bin") << std::string(16u << 20, 'x');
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

  // Freeing one host closes its port only, and nothing keeps what it handed its servers.
  const std::weak_ptr<TDbShared> database = a->Database;
  a.reset();
  EXPECT_TRUE(database.expired());
  THttpTestClient after(portB);
  EXPECT_EQ(after.Request("GET", "/b/app/index.html").Body, "page of b");
}

// A host's stop drains and closes its own ports only; a request it leaves running at the drain
// deadline is reported, and the other host keeps serving either way.
TEST_F(THostsSideBySide, OnesStopLeavesTheOthersPortsServing) {
  std::ofstream(folder / "KestrelwickHost.ini") << "[Settings]\ndrainDeadlineSeconds=1\n";
  struct TCase {
    const char* name;
    bool stuckRequest;  // a client that asked for the big file and reads nothing
    THostStop stop;
  };
  const TCase cases[] = {
      {"idle", false, THostStop::Stopped},
      {"stuck", true, THostStop::DrainDeadlinePassed},
  };
  for (const auto& c : cases) {
    const int portA = kwtest::FreeTcpPort(), portB = kwtest::FreeTcpPort();
    auto a = std::make_unique<THostRuntime>(Config(std::string("a") + c.name, portA));
    auto b = std::make_unique<THostRuntime>(Config(std::string("b") + c.name, portB));
    a->StartServers();
    b->StartServers();
    THttpTestClient idleOnB(static_cast<std::uint16_t>(portB));
    EXPECT_EQ(idleOnB.Request("GET", std::string("/b") + c.name + "/app/index.html").Status, 200) << c.name;

    // Declared after the hosts, so the client is gone before host a is freed, which waits for
    // the request it is stuck in.
    struct TClient {
      int Fd = -1;
      ~TClient() {
        if (Fd >= 0) close(Fd);
      }
    } stuck;
    if (c.stuckRequest) {
      stuck.Fd = kwtest::ConnectRaw(static_cast<std::uint16_t>(portA), nullptr, 4096);
      ASSERT_GE(stuck.Fd, 0);
      ASSERT_TRUE(kwtest::SendAll(stuck.Fd, std::string("GET /a") + c.name + "/app/big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
      // The answer has begun: its head is in.
      pollfd answer{stuck.Fd, POLLIN, 0};
      ASSERT_EQ(poll(&answer, 1, 10000), 1);
    }
    EXPECT_EQ(a->Shutdown(), c.stop) << c.name;
    EXPECT_EQ(a->Shutdown(), c.stop) << c.name << ": a second call answers the first outcome";

    // The other host's idle connection was not closed by the drain, and new ones are served.
    EXPECT_EQ(idleOnB.Request("GET", std::string("/b") + c.name + "/app/index.html").Body,
              std::string("page of b") + c.name)
        << c.name;
    THttpTestClient newOnB(static_cast<std::uint16_t>(portB));
    EXPECT_EQ(newOnB.Request("GET", std::string("/b") + c.name + "/app/index.html").Status, 200) << c.name;

    const int afterStop = kwtest::ConnectRaw(static_cast<std::uint16_t>(portA));
    EXPECT_LT(afterStop, 0) << c.name << ": the stopped host still takes connections";
    if (afterStop >= 0) close(afterStop);
    // The stuck request ends with its client; only then can its host be freed.
    if (stuck.Fd >= 0) close(std::exchange(stuck.Fd, -1));
    a.reset();
    EXPECT_EQ(b->Shutdown(), THostStop::Stopped) << c.name;
  }
}
