#include "db/Common.Database.Connection.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include "common/Common.Metrics.h"
#include "db/Common.Database.Wait.h"
#include "logging/Common.Logging.h"

namespace {

// Seconds. A server that does not answer must not hold a request worker forever.
constexpr unsigned kDefaultConnectTimeout = 2;
constexpr unsigned kReadTimeout = 60;
constexpr unsigned kWriteTimeout = 60;

// mysql_init calls the library set-up itself, but not thread-safely; requests connect from
// many threads at once. Connector/C 3 keeps no per-thread state, so there is no
// mysql_thread_end to call when a worker ends.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0)
      throw EDatabaseError("Could not initialise the MariaDB client library");
  });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ParsePort(std::string_view text, unsigned& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    return false;
  port = value;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The Server key

TDbServerAddress ParseDbServer(const std::string& server) {
  if (server.empty()) throw EDatabaseError("No database server given");
  TDbServerAddress a;
  if (server.front() == '/') {
    a.Socket = server;
    return a;
  }
  const auto bad = [&] { return EDatabaseError("Invalid database server '" + server + "'"); };
  std::string_view rest = server;
  if (rest.front() == '[') {  // [v6-address] or [v6-address]:port
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) throw bad();
    a.Host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.empty()) return a;
    if (rest.front() != ':' || !ParsePort(rest.substr(1), a.Port)) throw bad();
    a.PortGiven = true;
    return a;
  }
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    a.Host = server;  // a name, or a bare IPv6 address
    return a;
  }
  if (colon == 0 || !ParsePort(rest.substr(colon + 1), a.Port)) throw bad();
  a.Host = std::string(rest.substr(0, colon));
  a.PortGiven = true;
  return a;
}

std::vector<TDbServerEntry> ParseDbServerList(const std::string& servers) {
  std::vector<TDbServerEntry> out;
  if (servers.find(',') == std::string::npos) {
    out.push_back({servers, ParseDbServer(servers)});
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = servers.find(',', start);
    std::string_view entry(servers);
    entry = entry.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!entry.empty() && IsBlank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && IsBlank(entry.back())) entry.remove_suffix(1);
    if (entry.empty())
      throw EDatabaseError("Empty entry in the database server list '" + servers + "'");
    out.push_back({std::string(entry), ParseDbServer(std::string(entry))});
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

void TDbServerHealth::Refused(const std::string& server, TClock::time_point now) {
  std::lock_guard lock(FLock);
  FRefusedUntil[server] = now + kRefusedFor;
}

void TDbServerHealth::Answered(const std::string& server) {
  std::lock_guard lock(FLock);
  FRefusedUntil.erase(server);
}

std::vector<std::size_t> TDbServerHealth::Order(const std::vector<TDbServerEntry>& servers,
                                                TClock::time_point now) {
  std::vector<std::size_t> order(servers.size());
  std::vector<bool> late(servers.size(), false);
  {
    std::lock_guard lock(FLock);
    std::erase_if(FRefusedUntil, [&](const auto& entry) { return entry.second <= now; });
    for (std::size_t i = 0; i < servers.size(); ++i)
      late[i] = FRefusedUntil.contains(servers[i].Text);
  }
  std::size_t next = 0;
  for (bool refused : {false, true})
    for (std::size_t i = 0; i < servers.size(); ++i)
      if (late[i] == refused) order[next++] = i;
  return order;
}

// ---------------------------------------------------------------------------------------------
// TDbConnection

TDbConnection::TDbConnection() : FShared(std::make_shared<TDbShared>()) {}

TDbConnection::TDbConnection(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> AShared)
    : TDbConnectionParams(ASettings), FShared(std::move(AShared)) {}

TDbConnection::~TDbConnection() { Close(); }

namespace {

// A server that could not be used for this call; SameEverywhere when every other server of
// the list would refuse alike (a wrong login), so that trying them only costs time.
struct TConnectFailure : EDatabaseError {
  TConnectFailure(const char* message, unsigned error)
      : EDatabaseError(TErrorKind::DatabaseUnreachable, message),
        SameEverywhere(error == ER_ACCESS_DENIED_ERROR || error == ER_DBACCESS_DENIED_ERROR ||
                       error == ER_ACCESS_DENIED_NO_PASSWORD_ERROR || error == ER_BAD_DB_ERROR) {}
  bool SameEverywhere;
};

// What every call relies on, set once when the connection opens: nothing the program runs
// changes it afterwards.
void PrepareSession(MYSQL* h, bool cluster) {
  // Every write must be durable when its statement returns, whatever the server's default. The
  // handshake already tells the mode, so the usual case costs no extra round trip.
  unsigned int status = 0;
  if (mariadb_get_infov(h, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0 ||
      (status & SERVER_STATUS_AUTOCOMMIT) == 0) {
    if (mysql_autocommit(h, 1) != 0) throw TConnectFailure(mysql_error(h), mysql_errno(h));
  }
  // On a cluster, reads wait until this node has applied every write acknowledged before
  // them, so a save made through one node is read back through any other. A server without
  // the variable is no cluster node.
  if (!cluster) return;
  if (mysql_query(h, "SET SESSION wsrep_sync_wait = 1") != 0 &&
      mysql_errno(h) != ER_UNKNOWN_SYSTEM_VARIABLE)
    throw TConnectFailure(mysql_error(h), mysql_errno(h));
  // A node cut off from the majority, or still joining, takes connections but refuses reads
  // at once: find out now, while another server can still be tried. A kept connection that
  // meets this later fails its call and is dropped.
  if (mysql_query(h, "SELECT 1") != 0) throw TConnectFailure(mysql_error(h), mysql_errno(h));
  mysql_free_result(mysql_store_result(h));
}

MYSQL* OpenOne(const TDbServerAddress& address, const TDbConnectionParams& p, unsigned timeout,
               bool cluster) {
  MYSQL* h = mysql_init(nullptr);
  if (!h) throw EDatabaseError("Out of memory for a database connection");
  // The handle is freed on every way out until it is ours.
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> guard(h, mysql_close);

  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &kReadTimeout);
  mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &kWriteTimeout);
  // The server must not be able to ask for our local files.
  const unsigned noLocalInfile = 0;
  mysql_options(h, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  unsigned protocol = MYSQL_PROTOCOL_DEFAULT;
  if (!address.Socket.empty())
    protocol = MYSQL_PROTOCOL_SOCKET;
  else if (address.PortGiven)
    protocol = MYSQL_PROTOCOL_TCP;  // else "localhost:3307" would quietly use the socket
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  // Only the connect runs non-blocking; every other call blocks.
  mysql_options(h, MYSQL_OPT_NONBLOCK, nullptr);

  // The blocking connect sleeps a microsecond after starting the socket's connect: a context
  // switch on every connection.
  MYSQL* connected = nullptr;
  const int status = mysql_real_connect_start(
      &connected, h, address.Socket.empty() ? address.Host.c_str() : nullptr, p.Username.c_str(),
      p.Password.c_str(), p.Database.c_str(), address.Socket.empty() ? address.Port : 0,
      address.Socket.empty() ? nullptr : address.Socket.c_str(), 0);
  RunToEnd(h, status, [&](int happened) { return mysql_real_connect_cont(&connected, h, happened); });
  if (!connected) {
    TProcessMetrics::Instance().DbConnectFailures.fetch_add(1, std::memory_order_relaxed);
    throw TConnectFailure(mysql_error(h), mysql_errno(h));
  }
  PrepareSession(h, cluster);
  return guard.release();
}

// A kept connection that the server closed while it was idle (a restart, a kill, its own
// idle timeout) reads as ready: a live one has nothing to say between calls.
bool StillOpen(MYSQL* h) {
  pollfd p{mysql_get_socket(h), POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

}  // namespace

MYSQL* TDbConnection::OpenFirstAnswering(const std::vector<TDbServerEntry>& servers,
                                         unsigned timeout) {
  if (servers.size() == 1) return OpenOne(servers.front().Address, *this, timeout, false);
  TDbServerHealth& health = FShared->Health;
  const std::vector<std::size_t> order = health.Order(servers, TDbServerHealth::TClock::now());
  for (std::size_t n = 0;; ++n) {
    const TDbServerEntry& server = servers[order[n]];
    try {
      MYSQL* h = OpenOne(server.Address, *this, timeout, true);
      health.Answered(server.Text);
      return h;
    } catch (const TConnectFailure& e) {
      if (e.SameEverywhere) throw;
      health.Refused(server.Text, TDbServerHealth::TClock::now());
      if (n + 1 == order.size()) throw;
      Logger()->Log(2, "--TDbConnection.Connect -Database server " + server.Text +
                           " failed, trying " + servers[order[n + 1]].Text + ": " + e.what());
    }
  }
}

void TDbConnection::TakePooled(const std::vector<TDbServerEntry>& servers, unsigned timeout) {
  TPoolUse use{{Server, Database, Username, Password}, false, static_cast<std::size_t>(PoolSize)};
  TDbPool& pool = FShared->Pool;
  TDbPool::TLease lease = pool.Acquire(use.Key, use.Size,
                                       std::chrono::seconds(std::max(PoolIdleTimeout, 0)),
                                       std::chrono::seconds(timeout));
  use.Counted = lease.Counted;
  if (lease.Kept && !StillOpen(lease.Kept.Handle())) {
    // Dead, and so are likely the others of its server: the call connects anew, once.
    lease.Kept.Close();
    pool.DropIdle(use.Key);
  }
  if (!lease.Kept) {
    try {
      lease.Kept = TDbSession(OpenFirstAnswering(servers, timeout));
    } catch (...) {
      pool.Release(use.Key, use.Counted, {}, false, use.Size);
      throw;
    }
  }
  FSession = std::move(lease.Kept);
  FPoolUse = std::move(use);
}

void TDbConnection::Connect() {
  if (FSession) return;
  const std::vector<TDbServerEntry> servers = ParseDbServerList(Server);
  const unsigned timeout =
      ConnectTimeout > 0 ? static_cast<unsigned>(ConnectTimeout) : kDefaultConnectTimeout;
  InitLibraryOnce();
  FUnclean = false;
  if (PoolSize > 0)
    TakePooled(servers, timeout);
  else
    FSession = TDbSession(OpenFirstAnswering(servers, timeout));
}

void TDbConnection::Close() {
  if (!FSession) return;
  if (!FPoolUse) {
    FSession.Close();
    return;
  }
  const TPoolUse use = std::move(*FPoolUse);
  FPoolUse.reset();
  // The program's statements leave nothing behind in a session (autocommit, no variables, no
  // temporary tables, no locks after the call), so a clean connection needs no reset.
  FShared->Pool.Release(use.Key, use.Counted, std::move(FSession), !FUnclean && use.Counted,
                             use.Size);
}

TDbSession& TDbConnection::Session() {
  Connect();
  return FSession;
}

MYSQL* TDbConnection::Handle() { return Session().Handle(); }
