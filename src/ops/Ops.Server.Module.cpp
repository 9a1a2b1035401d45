/*
 * Answers liveness, readiness and metrics requests on an admin listener and reports the process as
 * ready. StartOpsServer stores the servers and the database handle, starts the listener when an
 * admin URL is given and notifies the service manager last. Handle then serves each request; a
 * readiness request goes on through NotReadyReason to the servers' callbacks and to a ping on a
 * fresh database connection.
 */
#include "ops/Ops.Server.Module.h"

#include <mysql.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>

#include "common/Common.Metrics.h"
#include "config/Common.Config.h"
#include "db/Common.Database.Connection.h"
#include "http/Http.Util.h"
#include "logging/Common.Logging.h"
#include "ops/Ops.ServiceNotify.h"

namespace {

// Serves both as the connect timeout and as the longest the whole check may take.
constexpr unsigned kDatabaseLimitSeconds = 2;

// The admin answers must not reach every interface when the URL names a local address.
std::string BindAddressOf(const std::string& host) {
  std::string h = host;
  // "[::1]" becomes "::1", since make_address takes an IPv6 address without brackets.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (IEquals(h, "localhost")) return "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  // Only a literal IP address is handed on; a host name other than localhost does not parse and
  // gives an empty result.
  return ec ? std::string() : h;
}

void Answer(THttpResponse& response, int status, std::string_view contentType, std::string_view body) {
  response.SetStatus(status);
  // A cached answer would report an earlier state as the present one.
  response.SetHeader("Cache-Control", "no-store");
  response.Send(contentType, body);
}

}  // namespace

std::string DatabaseNotAnswering(unsigned ALimitSeconds, std::shared_ptr<TDbShared> ADatabase) {
  const auto started = std::chrono::steady_clock::now();
  try {
    TDbConnection connection({}, std::move(ADatabase));
    // Loaded before the two assignments below, so that these win over whatever the settings file
    // holds.
    LoadDatabaseSettings(connection, kSettingsFileName);
    // A fresh connection of its own, so the check says whether the database answers now.
    connection.ConnectTimeout = static_cast<int>(ALimitSeconds);
    connection.PoolSize = 0;
    if (mysql_ping(connection.Handle()) != 0) return std::string("database ping failed: ") + mysql_error(connection.Handle());
  } catch (const std::exception& e) {
    std::string reason = std::string("database did not answer: ") + e.what();
    for (char& c : reason)
      if (c == '\n' || c == '\r') c = ' ';
    return reason;
  }
  // A late success counts as a failure: with a limit of 2 s, a ping that succeeds after 2.5 s is
  // still reported.
  if (std::chrono::steady_clock::now() - started > std::chrono::seconds(ALimitSeconds))
    return "database did not answer within " + std::to_string(ALimitSeconds) + " s";
  return {};
}

// Stopped here because the handler uses FServers and FDatabase, which are declared after
// HttpDispatcher and therefore destroyed before it.
TOpsServerModule::~TOpsServerModule() { HttpDispatcher.Stop(); }

// The first fault found is the answer. The database comes last, so no connection is opened when a
// server already fails.
std::string TOpsServerModule::NotReadyReason() const {
  for (const auto& server : FServers) {
    // A missing Listening callback counts as not listening, while a missing AtConnectionCap counts
    // as below the cap.
    if (!server.Listening || !server.Listening()) return server.Name + " server is not listening";
    // A balancer should send new clients elsewhere: each one now costs another client's idle
    // connection.
    if (server.AtConnectionCap && server.AtConnectionCap())
      return server.Name + " server is at its connection cap";
  }
  return DatabaseNotAnswering(kDatabaseLimitSeconds, FDatabase);
}

void TOpsServerModule::Handle(THttpContext& context) const {
  THttpResponse& response = context.Response();
  const THttpRequest& request = context.Request();
  // The start is clamped because substr throws past the end: a base of 6 characters and a path of
  // 3 give substr(3), which is empty and ends in a 404.
  const std::string path = request.Path.substr(std::min(context.BasePath.size(), request.Path.size()));
  const bool known = path == "/live" || path == "/ready" || path == "/metrics";
  if (!known) return Answer(response, 404, "text/plain", "Not found");
  if (request.Method != "GET" && request.Method != "HEAD") {
    response.SetHeader("Allow", "GET, HEAD");
    return Answer(response, 405, "text/plain", "Method not allowed");
  }
  if (path == "/live") return Answer(response, 200, "text/plain", "live\n");
  if (path == "/ready") {
    const std::string reason = NotReadyReason();
    if (reason.empty()) return Answer(response, 200, "text/plain", "ready\n");
    return Answer(response, 503, "text/plain", reason + "\n");
  }
  Answer(response, 200, "text/plain; version=0.0.4; charset=utf-8", TProcessMetrics::Instance().RenderText());
}

void TOpsServerModule::StartOpsServer(const std::string& AAdminUrl, const std::string& ABaseUrl,
                                      std::vector<TServedServer> AServers, std::shared_ptr<TTlsCredentials> ATls,
                                      std::shared_ptr<TDbShared> ADatabase) {
  // Stored before Start, since requests read both members without a lock.
  FServers = std::move(AServers);
  FDatabase = std::move(ADatabase);
  std::string status = "Listening at ";
  for (const auto& server : FServers) status += (&server == &FServers.front() ? "" : ", ") + server.Url;
  if (!AAdminUrl.empty()) {
    TBaseUrl admin, base;
    try {
      admin = ParseBaseUrl(AAdminUrl);
      base = ParseBaseUrl(ABaseUrl);
    } catch (const std::invalid_argument& e) {
      throw THttpListenerError(e.what());
    }
    // On the servers' own port the admin answers would be public wherever they are.
    if (admin.Port != 0 && admin.Port == base.Port)
      throw THttpListenerError("adminUrl \"" + AAdminUrl + "\" must use a port of its own, not the base URL's");
    HttpDispatcher.SetBaseUrl(AAdminUrl);
    HttpDispatcher.Settings().CountRequests = false;
    HttpDispatcher.Settings().BindAddress = BindAddressOf(admin.Host);
    HttpDispatcher.Settings().WorkerThreads = 4;
    HttpDispatcher.Settings().TlsCredentials = std::move(ATls);
    HttpDispatcher.SetChain(THttpChain({}, [this](THttpContext& context) { Handle(context); }));
    HttpDispatcher.Start();
    Logger()->Log(1, "Admin listener at \"" + AAdminUrl + "\" (live, ready, metrics)");
    status += ", admin " + AAdminUrl;
  }
  // Also reached with an empty AAdminUrl: readiness is reported with or without the admin
  // listener.
  ServiceNotify::Ready(status);
}
