// Connections to MariaDB on Connector/C: the Server key and its list of servers, failover to
// the next that answers, and the opt-in pool's kept connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Common.ErrorKind.h"
#include "config/Common.Config.h"
#include "db/Common.Database.Pool.h"

class EDatabaseError : public ECodedError {
public:
  explicit EDatabaseError(const std::string& AMessage) : ECodedError(TErrorKind::DatabaseError, AMessage) {}

protected:
  EDatabaseError(TErrorKind AKind, const std::string& AMessage) : ECodedError(AKind, AMessage) {}
};

// Where the settings key Server points: "host", "host:port", "[v6-address]:port" or an
// absolute unix-socket path.
struct TDbServerAddress {
  std::string Host;  // empty for a socket
  unsigned Port = 3306;
  bool PortGiven = false;  // a port in the key means TCP even for "localhost"
  std::string Socket;      // set for a socket path
  friend bool operator==(const TDbServerAddress&, const TDbServerAddress&) = default;
};

// Raises EDatabaseError for an empty key or a port that is not 1..65535.
TDbServerAddress ParseDbServer(const std::string& server);

// One server of the Server key, which may list several separated by commas.
struct TDbServerEntry {
  std::string Text;  // as written (blanks around it dropped in a list): names it in log lines
  TDbServerAddress Address;
};

// A value without a comma is one server, read exactly as ParseDbServer reads it. Raises
// EDatabaseError for an empty entry or one ParseDbServer refuses.
std::vector<TDbServerEntry> ParseDbServerList(const std::string& servers);

// Servers that lately failed to answer; they are tried after the others for a while, so a
// dead node does not cost every call its connect timeout. Shared by a host's connections.
class TDbServerHealth {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRefusedFor{5};

  void Refused(const std::string& server, TClock::time_point now);
  void Answered(const std::string& server);
  // Indices into servers in the order to try them: those without a refusal in the last
  // kRefusedFor as written, then the others as written.
  std::vector<std::size_t> Order(const std::vector<TDbServerEntry>& servers,
                                 TClock::time_point now);

private:
  std::mutex FLock;
  std::unordered_map<std::string, TClock::time_point> FRefusedUntil;
};

// What the connections of one host share: the opt-in pool and which servers lately refused.
// Two hosts in one process each have their own, so one's settings never close the other's
// kept connections.
struct TDbShared {
  TDbPool Pool;
  TDbServerHealth Health;
};

class TDbQuery;

class TDbConnection : public TDbConnectionParams {
public:
  // A connection alone, sharing no pool with any other.
  TDbConnection();
  TDbConnection(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> AShared);
  // Closes the connection; its queries keep the rows they read and raise EDatabaseError if run.
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  // Opens the connection with the current settings; does nothing when already open. Tries the
  // servers of the Server list in turn until one answers, logging each failover at level 2.
  // With a PoolSize it takes a kept connection of the same settings when there is one.
  void Connect();
  bool Connected() const { return static_cast<bool>(FSession); }
  // Nothing happens when already closed. A pooled connection whose call ended cleanly goes
  // back to the pool as it is, its statements still prepared; any other is closed.
  void Close();

  // The open handle, connecting first when closed.
  MYSQL* Handle();

private:
  friend class TDbQuery;
  // The open session, connecting first when closed.
  TDbSession& Session();
  // Something went wrong on the connection, or a statement did not finish: a pooled
  // connection is not kept after this call.
  void NoteUnclean() { FUnclean = true; }
  MYSQL* OpenFirstAnswering(const std::vector<TDbServerEntry>& servers, unsigned timeout);
  void TakePooled(const std::vector<TDbServerEntry>& servers, unsigned timeout);

  struct TPoolUse {
    TDbPoolKey Key;
    bool Counted;
    std::size_t Size;
  };

  std::shared_ptr<TDbShared> FShared;
  TDbSession FSession;
  std::optional<TPoolUse> FPoolUse;  // set while the session belongs to the pool
  bool FUnclean = false;
  // Queries hold it weakly, so one that outlives its connection finds it gone instead of
  // reaching freed memory. The connection cannot move, so the address stays right.
  const std::shared_ptr<TDbConnection* const> FSelf = std::make_shared<TDbConnection* const>(this);
};
