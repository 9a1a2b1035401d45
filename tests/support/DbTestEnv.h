// Database-layer tests against the private MariaDB of scripts/db: connections with its login,
// a server that never answers, and a log appender that keeps what the process logger got.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DbTestSupport.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"
#include "logging/Common.Logging.h"

namespace kwtest {

// A connection with the private database's login and the given Server key, through AShared's
// pool when given, else alone.
inline std::unique_ptr<TDbConnection> MakeDbConnection(const std::string& server,
                                                       std::shared_ptr<TDbShared> AShared = nullptr) {
  auto uc = AShared ? std::make_unique<TDbConnection>(TDbConnectionParams{}, std::move(AShared))
                    : std::make_unique<TDbConnection>();
  UseTestDatabase(*uc, server);
  return uc;
}

// One value of a one-row query.
inline std::string DbValue(TDbConnection& uc, const std::string& sql) {
  TDbQuery q(uc, sql);
  q.Open();
  if (q.RecordCount() != 1) throw std::runtime_error("no single row from: " + sql);
  return q.Fields(0).AsString();
}

// A TCP port on 127.0.0.1 that takes connections into its backlog and never says a word, as a
// hung server does.
class TSilentServer {
 public:
  TSilentServer() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(FFd, 16) != 0 || getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no silent server");
    FPort = ntohs(addr.sin_port);
  }
  ~TSilentServer() { close(FFd); }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;
  std::string Server() const { return "127.0.0.1:" + std::to_string(FPort); }

 private:
  int FFd = -1;
  int FPort = 0;
};

class TLogRecorder final : public ILogAppender {
 public:
  struct TLine {
    int Level;
    std::string Text;
  };
  // Registers a recorder with the process logger; call before any thread logs.
  static std::shared_ptr<TLogRecorder> Install() {
    auto r = std::make_shared<TLogRecorder>();
    Logger()->AddAppender(r);
    return r;
  }
  void Send(std::int32_t logLevel, const std::shared_ptr<ILog>& log) override {
    std::lock_guard lock(FLock);
    FLines.push_back({logLevel, log->GetMessage()});
  }
  std::vector<TLine> Take() {
    std::lock_guard lock(FLock);
    return std::exchange(FLines, {});
  }

 private:
  std::mutex FLock;
  std::vector<TLine> FLines;
};

}  // namespace kwtest
