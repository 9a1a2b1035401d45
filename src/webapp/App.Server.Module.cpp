#include "webapp/App.Server.Module.h"

#include "app/Common.Config.h"
#include "http/Http.Util.h"
#include "logging/Common.Logging.h"

TAppServerModule::TAppServerModule() = default;

TAppServerModule::~TAppServerModule() { HttpDispatcher.Stop(); }

void TAppServerModule::StartAppServer(const std::string& ABaseUrl) {
  StaticServer.SetBaseUrl(JoinServerUrl(ABaseUrl, "app"));
  StaticServer.SetRootFolder(serverConfig->webAppFolder);

  HttpDispatcher.SetBaseUrl(StaticServer.BaseUrl());
  HttpDispatcher.SetChain(THttpChain({StaticServerCompress, StaticServerLogging},
                                     [this](THttpContext& context) { StaticServer.Handle(context); }));
  // Files come from the page cache and go out by sendfile: nothing here waits on a worker's time.
  HttpDispatcher.SetInlineRequests([](const THttpRequest&) { return true; });
  HttpDispatcher.Start();
  Logger()->Log(1, "App server module listening at \"" + StaticServer.BaseUrl() + "\", rootDir: " +
                       StaticServer.RootFolder());
}
