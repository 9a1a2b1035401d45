// What one running host owns instead of process-wide variables: its configuration, its TLS pair,
// the ports it listens on, its database pool and its servers, each handed what it needs at
// start, stopped in order at the end. Two can run side by side in one process, on two ports.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "api/Api.Server.Module.h"
#include "auth/Auth.Server.Module.h"
#include "config/Common.Config.h"
#include "http/Http.Listener.h"
#include "http/Http.Tls.h"
#include "ops/Ops.Server.Module.h"
#include "webapp/App.Server.Module.h"

// How a host's stop ended.
enum class THostStop {
  Stopped,
  // Requests were still running at the drain deadline; they still use the servers, which are
  // left as they are, so the process must end without freeing the runtime.
  DrainDeadlinePassed,
};

struct TDbShared;

class THostRuntime {
public:
  // AConfig is frozen from here on.
  explicit THostRuntime(std::shared_ptr<const TServerConfig> AConfig);
  // Stops what Shutdown has not: the admin listener first (it asks the servers how they are),
  // then the servers, each after its running requests.
  ~THostRuntime();
  THostRuntime(const THostRuntime&) = delete;
  THostRuntime& operator=(const THostRuntime&) = delete;

  // Loads the TLS pair, then starts the auth, api and app servers under the base URL with one
  // set of listener settings. Each module is stored before its start, so one whose start fails
  // is still stopped with the runtime.
  void StartServers();
  // The admin listener and the service manager's readiness, once the servers listen.
  void StartOps();
  // The servers the readiness check and the service manager's status line cover.
  std::vector<TServedServer> ServedServers();

  // The stop, in order: drain this host's ports within the drain deadline, stop the servers,
  // close the database's kept connections, flush the log. Past the deadline it stops nothing and says so. Only the first call stops;
  // later ones answer its outcome.
  THostStop Shutdown();

  // Servers keep their own reference, so a request still running at the end never reads a
  // freed configuration.
  const std::shared_ptr<const TServerConfig> Config;
  // The pair the https ports present; null for http. A reload replaces its context in place.
  std::shared_ptr<TTlsCredentials> Tls;
  // This host's open ports, shared by its servers; no other host's server registers here.
  const std::shared_ptr<THttpListenerRegistry> Listeners = std::make_shared<THttpListenerRegistry>();
  // The pool and server health its servers' calls connect through.
  const std::shared_ptr<TDbShared> Database;
  std::unique_ptr<TAuthServerModule> AuthServerModule;
  std::unique_ptr<TApiServerModule> ApiServerModule;
  std::unique_ptr<TAppServerModule> AppServerModule;
  std::unique_ptr<TOpsServerModule> OpsServerModule;

private:
  void StopServers();

  std::optional<THostStop> FStop;
};
