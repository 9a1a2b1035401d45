#include "auth/Auth.Server.Module.h"

#include "auth/Auth.LoginThrottle.h"
#include "auth/Auth.Service.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"
#include "http/Common.Middleware.Logging.h"
#include "http/Http.Compress.h"
#include "http/Http.Cors.h"
#include "http/Http.Util.h"
#include "logging/Common.Logging.h"

TAuthServerModule::TAuthServerModule() = default;

TAuthServerModule::~TAuthServerModule() {
  HttpDispatcher.Stop();
  FThrottleSweeper = {};
}

void TAuthServerModule::ServiceServerLoggingMiddlewareCreate(
    std::shared_ptr<IHttpServerMiddleware>& AMiddleware) {
  AMiddleware = std::make_shared<TLoggingMiddleware>(Logger());
}

void TAuthServerModule::StartAuthServer(std::shared_ptr<const TServerConfig> AConfig,
                                        const THttpServerSettings& AListener, std::shared_ptr<TDbShared> ADatabase,
                                        const std::string& AModelName) {
  // Each start counts afresh, with the limits of the settings file as it is now.
  auto throttle = std::make_shared<TLoginThrottle>(LoginThrottleSettings(TIniFile(SettingsFilePath())));
  FThrottleSweeper = std::jthread([throttle](std::stop_token stop) { throttle->RunSweeper(stop); });
  RegisterAuthService(ServiceServer.Contracts(), throttle, AConfig->jwtTokenSecret, std::move(ADatabase));
  const std::string url = JoinServerUrl(AConfig->url, "auth");
  ServiceServer.SetBaseUrl(url);
  ServiceServer.SetModelName(AModelName);
  ServiceServer.Options().SwaggerUiBaseUrl = SwaggerUiBaseUrlSetting;
  // Each call connects with the database settings as the settings file holds them then.
  ServiceServer.Options().DatabaseSettings = DatabaseSettings;

  std::shared_ptr<IHttpServerMiddleware> logging;
  ServiceServerLoggingMiddlewareCreate(logging);
  HttpDispatcher.SetBaseUrl(url);
  HttpDispatcher.Settings() = AListener;
  // A login and a version check take a few short texts each, and their own limits from them;
  // this one caps them and holds for any other path.
  HttpDispatcher.Settings().MaxBodyBytes = MaxBodyBytesSetting(kAuthMaxBodyBytes);
  ServiceServer.ServeOn(HttpDispatcher, {logging, std::make_shared<TCorsMiddleware>(),
                                         std::make_shared<TCompressMiddleware>()});
  HttpDispatcher.Start();
  Logger()->Log(1, "Auth server module listening at \"" + ServiceServer.BaseUrl() + "\"");
}
