// Serves the browser client's files from the configured webAppFolder under <base URL>/app.
#pragma once

#include <memory>
#include <string>

#include "http/Http.Dispatcher.h"
#include "http/Http.RequestLog.h"
#include "http/Http.Server.h"
#include "webapp/App.FileServer.h"

class TServerConfig;

class TAppServerModule {
public:
  TAppServerModule();
  ~TAppServerModule();
  TAppServerModule(const TAppServerModule&) = delete;
  TAppServerModule& operator=(const TAppServerModule&) = delete;

  // Listens under AConfig's base URL with AListener's settings when it returns; whatever the dispatcher raises reaches the caller, and the
  // "listening" line is then not written.
  void StartAppServer(const TServerConfig& AConfig, const THttpServerSettings& AListener);

  bool DispatcherActive() const { return HttpDispatcher.Active(); }
  std::string BaseUrl() const { return StaticServer.BaseUrl(); }

  THttpDispatcher HttpDispatcher;
  TStaticFileServer StaticServer;
  std::shared_ptr<TFrameworkLogMiddleware> StaticServerLogging = std::make_shared<TFrameworkLogMiddleware>();
};
