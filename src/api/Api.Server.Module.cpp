#include "api/Api.Server.Module.h"

#include <memory>
#include <vector>

#include "api/Api.Service.h"
#include "app/Common.Config.h"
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
  // Only the documentation endpoints below this server's own base path: a base URL or a longer
  // path that merely contains their names must not open an operation.
  const std::vector<std::string> segments = DecodedPathSegments(Context.Request().Path);
  if (segments.size() > FBaseSegments) {
    const std::string& first = segments[FBaseSegments];
    if (first == "swaggerui") Forbid = false;
    if (first == "openapi" && segments.size() == FBaseSegments + 2 && segments[FBaseSegments + 1] == "swagger.json")
      Forbid = false;
  }
  if (Forbid) Logger()->Log(1, "[JWT] ForbidRequest fired (token missing/invalid/expired?)");
}

void TApiServerModule::StartApiServer(std::shared_ptr<const TServerConfig> AConfig, const THttpServerSettings& AListener,
                                      const std::string& AModelName) {
  FConfig = std::move(AConfig);
  RegisterApiService();
  const std::string url = JoinServerUrl(FConfig->url, "api");
  ServiceServer.SetBaseUrl(url);
  ServiceServer.SetModelName(AModelName);
  ServiceServer.Options().SwaggerUiBaseUrl = SwaggerUiBaseUrlSetting;
  Logger()->Log(1, "API ServiceServer.ModelName=" + ServiceServer.ModelName());

  FBaseSegments = ParseBaseUrl(url).Segments.size();
  // The pipeline is built here; an empty secret makes the token check, and so the start, fail.
  auto jwt = std::make_shared<TJwtMiddleware>([this](std::string& secret) { ServiceServerJwtGetSecret(secret); },
                                              [this](THttpContext& context, bool& forbid) {
                                                ServiceServerJwtForbidRequest(context, forbid);
                                              });
  // Tokens signed before the secret was changed stay good until they expire.
  jwt->SetPreviousSecret(FConfig->jwtPreviousTokenSecret);
  HttpDispatcher.SetBaseUrl(url);
  HttpDispatcher.Settings() = AListener;
  // The largest honest call is a task row with every column full, each character escaped as
  // JSON's longest form (12 bytes for one outside the BMP): about 34 KB.
  HttpDispatcher.Settings().MaxBodyBytes = MaxBodyBytesSetting("apiMaxBodyBytes", 64 * 1024);
  HttpDispatcher.SetChain(THttpChain({jwt, std::make_shared<TCompressMiddleware>(), std::make_shared<TCorsMiddleware>(),
                                      std::make_shared<TFrameworkLogMiddleware>()},
                                     ServiceServer.Handler()));
  HttpDispatcher.SetInlineRequests(ServiceServer.DocumentationRequests());
  HttpDispatcher.Start();
  Logger()->Log(1, "Api server module listening at \"" + ServiceServer.BaseUrl() + "\"");
}
