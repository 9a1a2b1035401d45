// Publishes the task API under <base URL>/api behind the bearer-token check, with compression,
// CORS and the framework request log in front of the service layer.
#pragma once

#include <memory>
#include <string>

#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"
#include "service/Http.Service.h"

class TServerConfig;
struct TDbShared;

class TApiServerModule {
public:
  TApiServerModule();
  ~TApiServerModule();
  TApiServerModule(const TApiServerModule&) = delete;
  TApiServerModule& operator=(const TApiServerModule&) = delete;

  // Listens under AConfig's base URL with AListener's settings (its own body limit aside) when it
  // returns; whatever the dispatcher raises (also an empty token secret) reaches the caller,
  // and the "listening" line is then not written. Calls connect through ADatabase.
  void StartApiServer(std::shared_ptr<const TServerConfig> AConfig, const THttpServerSettings& AListener,
                      std::shared_ptr<TDbShared> ADatabase, const std::string& AModelName);

  bool DispatcherActive() const { return HttpDispatcher.Active(); }
  std::string BaseUrl() const { return ServiceServer.BaseUrl(); }

  THttpDispatcher HttpDispatcher;
  TServiceServer ServiceServer;

private:
  // Asked once, when the token check is built at start.
  void ServiceServerJwtGetSecret(std::string& Secret);
  // Lets preflights in any letter case and the documentation pages through without a token.
  void ServiceServerJwtForbidRequest(THttpContext& Context, bool& Forbid);

  std::shared_ptr<const TServerConfig> FConfig;
};
