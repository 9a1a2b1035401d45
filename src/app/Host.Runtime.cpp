#include "app/Host.Runtime.h"

#include "http/Http.Settings.h"

THostRuntime::THostRuntime(std::shared_ptr<const TServerConfig> AConfig) : Config(std::move(AConfig)) {}

THostRuntime::~THostRuntime() {
  OpsServerModule.reset();
  AuthServerModule.reset();
  ApiServerModule.reset();
  AppServerModule.reset();
}

void THostRuntime::StartServers() {
  Tls = LoadServerTls(*Config);
  // The three servers share one port, so they are handed the same listener settings.
  THttpServerSettings listener;
  ApplyListenerSettings(listener, *Config);
  listener.TlsCredentials = Tls;

  AuthServerModule = std::make_unique<TAuthServerModule>();
  AuthServerModule->StartAuthServer(Config, listener, "Auth");
  ApiServerModule = std::make_unique<TApiServerModule>();
  ApiServerModule->StartApiServer(Config, listener, "Api");
  AppServerModule = std::make_unique<TAppServerModule>();
  AppServerModule->StartAppServer(*Config, listener);
}

void THostRuntime::StartOps() {
  OpsServerModule = std::make_unique<TOpsServerModule>();
  OpsServerModule->StartOpsServer(Config->adminUrl, Config->url, ServedServers(), Tls);
}

std::vector<TServedServer> THostRuntime::ServedServers() {
  std::vector<TServedServer> servers;
  servers.push_back({"auth", AuthServerModule->BaseUrl(), [this] { return AuthServerModule->DispatcherActive(); },
                     [this] { return AuthServerModule->HttpDispatcher.AtConnectionCap(); }});
  servers.push_back({"api", ApiServerModule->BaseUrl(), [this] { return ApiServerModule->DispatcherActive(); },
                     [this] { return ApiServerModule->HttpDispatcher.AtConnectionCap(); }});
  servers.push_back({"app", AppServerModule->BaseUrl(), [this] { return AppServerModule->DispatcherActive(); },
                     [this] { return AppServerModule->HttpDispatcher.AtConnectionCap(); }});
  return servers;
}
