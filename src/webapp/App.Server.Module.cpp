#include "webapp/App.Server.Module.h"

#include "config/Common.Config.h"
#include "http/Http.SecurityHeaders.h"
#include "http/Http.Util.h"
#include "logging/Common.Logging.h"

TAppServerModule::TAppServerModule() = default;

TAppServerModule::~TAppServerModule() { HttpDispatcher.Stop(); }

void TAppServerModule::StartAppServer(const TServerConfig& AConfig, const THttpServerSettings& AListener) {
  StaticServer.SetBaseUrl(JoinServerUrl(AConfig.url, "app"));
  StaticServer.SetRootFolder(AConfig.webAppFolder);

  HttpDispatcher.SetBaseUrl(StaticServer.BaseUrl());
  HttpDispatcher.Settings() = AListener;
  // The login link carries its code in the query: no page may pass it on as a referrer.
  THttpHeaders headers;
  headers.Set("Referrer-Policy", "no-referrer");
  headers.Set("Content-Security-Policy", kWebClientContentSecurityPolicy);
  // The file server sends its files' gzip forms itself, each made once per version.
  HttpDispatcher.SetChain(THttpChain({std::make_shared<TFixedHeadersMiddleware>(std::move(headers)),
                                      StaticServerLogging},
                                     [this](THttpContext& context) { StaticServer.Handle(context); }));
  // Files come from the page cache and go out by sendfile: nothing here waits on a worker's
  // time. A gzipped answer is the exception: its form may have to be made first, so those
  // answers stay on the workers.
  HttpDispatcher.SetInlineRequests([](const THttpRequest& request) { return !AnswerMayBeCompressed(request); });
  HttpDispatcher.Start();
  Logger()->Log(1, "App server module listening at \"" + StaticServer.BaseUrl() + "\", rootDir: " +
                       StaticServer.RootFolder());
}
