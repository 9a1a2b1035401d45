#include "api/Api.Server.Module.h"

#include <memory>

#include "api/Api.Service.h"
#include "config/Common.Config.h"
#include "http/Http.Compress.h"
#include "http/Http.Cors.h"
#include "http/Http.RequestLog.h"
#include "http/Http.TokenCheck.h"
#include "http/Http.Util.h"
#include "logging/Common.Logging.h"

TApiServerModule::TApiServerModule() {
  ServiceServer.Options().TokenAuth = true;
}

TApiServerModule::~TApiServerModule() { HttpDispatcher.Stop(); }

void TApiServerModule::ServiceServerJwtGetSecret(std::string& Secret) { Secret = FConfig->jwtTokenSecret; }

void TApiServerModule::ServiceServerJwtForbidRequest(THttpContext& Context, bool& Forbid) {
  if (IEquals(Context.Request().Method, "OPTIONS")) Forbid = false;
  // The documentation, as the service layer found it when the request arrived.
  if (Context.Route().Anonymous) Forbid = false;
  if (Forbid) Logger()->Log(1, "[JWT] ForbidRequest fired (token missing/invalid/expired?)");
}

void TApiServerModule::StartApiServer(std::shared_ptr<const TServerConfig> AConfig, const THttpServerSettings& AListener,
                                      std::shared_ptr<TDbShared> ADatabase, const std::string& AModelName) {
  FConfig = std::move(AConfig);
  RegisterApiService(ServiceServer.Contracts(), std::move(ADatabase));
  const std::string url = JoinServerUrl(FConfig->url, "api");
  ServiceServer.SetBaseUrl(url);
  ServiceServer.SetModelName(AModelName);
  ServiceServer.Options().SwaggerUiBaseUrl = SwaggerUiBaseUrlSetting;
  // Each call connects with the database settings as the settings file holds them then.
  ServiceServer.Options().DatabaseSettings = DatabaseSettings;
  Logger()->Log(1, "API ServiceServer.ModelName=" + ServiceServer.ModelName());

  // The pipeline is built here; an empty secret makes the token check, and so the start, fail.
  auto jwt = std::make_shared<TJwtMiddleware>([this](std::string& secret) { ServiceServerJwtGetSecret(secret); },
                                              [this](THttpContext& context, bool& forbid) {
                                                ServiceServerJwtForbidRequest(context, forbid);
                                              });
  // Tokens signed before the secret was changed stay good until they expire.
  jwt->SetPreviousSecret(FConfig->jwtPreviousTokenSecret);
  HttpDispatcher.SetBaseUrl(url);
  HttpDispatcher.Settings() = AListener;
  // Each operation takes what its texts can hold; this is the limit of those that declare no
  // widths (TestApi) and the cap of the others.
  HttpDispatcher.Settings().MaxBodyBytes = MaxBodyBytesSetting(kApiMaxBodyBytes);
  ServiceServer.ServeOn(HttpDispatcher, {jwt, std::make_shared<TCompressMiddleware>(), std::make_shared<TCorsMiddleware>(),
                                         std::make_shared<TFrameworkLogMiddleware>()});
  HttpDispatcher.Start();
  Logger()->Log(1, "Api server module listening at \"" + ServiceServer.BaseUrl() + "\"");
}
