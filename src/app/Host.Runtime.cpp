/*
 * Owns the servers from start to shutdown. StartServers brings up auth, api and app on shared
 * listeners, and StartOps then adds the ops server, which queries those three through callbacks.
 * Shutdown drains the listeners before it frees the modules and closes idle database connections.
 */
#include "app/Host.Runtime.h"

#include <cstdio>

#include "db/Common.Database.Connection.h"
#include "http/Http.Settings.h"
#include "ops/Ops.Drain.h"

THostRuntime::THostRuntime(std::shared_ptr<const TServerConfig> AConfig)
    : Config(std::move(AConfig)), Database(std::make_shared<TDbShared>()) {}

THostRuntime::~THostRuntime() { StopServers(); }

void THostRuntime::StopServers() {
  // Ops goes first because its callbacks dereference the other three modules. Resetting an empty
  // pointer does nothing, so this also works after a partial start or a second call.
  OpsServerModule.reset();
  AuthServerModule.reset();
  ApiServerModule.reset();
  AppServerModule.reset();
}

THostStop THostRuntime::Shutdown() {
  // The first result is final: later calls return it without draining again.
  if (FStop) return *FStop;
  // Requests already received are answered before anything is freed.
  if (!DrainListeners(*Listeners).Complete()) {
    // Modules and pool stay untouched on this path, since unfinished requests may still use them.
    std::fflush(nullptr);
    return *(FStop = THostStop::DrainDeadlinePassed);
  }
  StopServers();
  Database->Pool.CloseIdle();
  std::fflush(nullptr);
  return *(FStop = THostStop::Stopped);
}

void THostRuntime::StartServers() {
  // Loaded before any module exists, so an exception here leaves no server started. The member
  // keeps the credentials for StartOps.
  Tls = LoadServerTls(*Config);
  // The three servers share one port, so they are handed the same listener settings.
  THttpServerSettings listener;
  ApplyListenerSettings(listener, *Config);
  listener.TlsCredentials = Tls;

  AuthServerModule = std::make_unique<TAuthServerModule>();
  AuthServerModule->HttpDispatcher.SetListeners(Listeners);
  AuthServerModule->StartAuthServer(Config, listener, Database, "Auth");
  ApiServerModule = std::make_unique<TApiServerModule>();
  ApiServerModule->HttpDispatcher.SetListeners(Listeners);
  ApiServerModule->StartApiServer(Config, listener, Database, "Api");
  AppServerModule = std::make_unique<TAppServerModule>();
  AppServerModule->HttpDispatcher.SetListeners(Listeners);
  AppServerModule->StartAppServer(*Config, listener);
}

void THostRuntime::StartOps() {
  OpsServerModule = std::make_unique<TOpsServerModule>();
  OpsServerModule->HttpDispatcher.SetListeners(Listeners);
  OpsServerModule->StartOpsServer(Config->adminUrl, Config->url, ServedServers(), Tls, Database);
}

std::vector<TServedServer> THostRuntime::ServedServers() {
  std::vector<TServedServer> servers;
  // BaseUrl() is read once, now; the lambdas look the module up through this at each call, so they
  // must not run after it is reset.
  servers.push_back({"auth", AuthServerModule->BaseUrl(), [this] { return AuthServerModule->DispatcherActive(); },
                     [this] { return AuthServerModule->HttpDispatcher.AtConnectionCap(); }});
  servers.push_back({"api", ApiServerModule->BaseUrl(), [this] { return ApiServerModule->DispatcherActive(); },
                     [this] { return ApiServerModule->HttpDispatcher.AtConnectionCap(); }});
  servers.push_back({"app", AppServerModule->BaseUrl(), [this] { return AppServerModule->DispatcherActive(); },
                     [this] { return AppServerModule->HttpDispatcher.AtConnectionCap(); }});
  return servers;
}
