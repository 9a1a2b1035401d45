// Publishes the authentication service under <base URL>/auth with the program's request log,
// CORS and compression in front of it. No token is needed on this server.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"
#include "service/Http.Service.h"

class TServerConfig;
struct TDbShared;

class TAuthServerModule {
public:
  TAuthServerModule();
  ~TAuthServerModule();
  TAuthServerModule(const TAuthServerModule&) = delete;
  TAuthServerModule& operator=(const TAuthServerModule&) = delete;

  // Listens under AConfig's base URL with AListener's settings (its own body limit aside) when it
  // returns; whatever the dispatcher raises reaches the caller, and the "listening" line is then
  // not written. Calls connect through ADatabase.
  void StartAuthServer(std::shared_ptr<const TServerConfig> AConfig, const THttpServerSettings& AListener,
                       std::shared_ptr<TDbShared> ADatabase, const std::string& AModelName);

  bool DispatcherActive() const { return HttpDispatcher.Active(); }
  std::string BaseUrl() const { return ServiceServer.BaseUrl(); }

  THttpDispatcher HttpDispatcher;
  TServiceServer ServiceServer;

private:
  // Tells the ends of throttlings as they come; stopped when the module is freed.
  std::jthread FThrottleSweeper;
  // Supplies the request-log stage when the pipeline is built.
  void ServiceServerLoggingMiddlewareCreate(std::shared_ptr<IHttpServerMiddleware>& AMiddleware);
};
