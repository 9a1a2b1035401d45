#include "app/FMain.h"

#include <exception>

#include "BuildDefaults.h"
#include "app/Common.Config.h"
#include "app/Main.SettingsEcho.h"
#include "app/uLibrary.h"
#include "http/Http.Settings.h"
#include "ops/Ops.Drain.h"

namespace {

constexpr const char* kIniName = "KestrelwickHost.ini";

void Log1(const std::string& text) { Logger()->Log(1, text); }

}  // namespace

TFMainLogic::TFMainLogic(ILogControl* ALogControl) : LogControl(ALogControl) {
  initTimer.setSingleShot(true);
  initTimer.setInterval(1000);
  QObject::connect(&initTimer, &QTimer::timeout, [this] { initTimerTimer(); });
  initTimer.start();
}

TFMainLogic::~TFMainLogic() { FormClose(); }

void TFMainLogic::initTimerTimer() {
  initTimer.stop();
  try {
    Caption += " ver " + ExeInfo1.FileVersion;
    CaptionChanged();
    Runtime = std::make_unique<THostRuntime>();
    Runtime->Config = std::make_shared<const TServerConfig>();
    LoadServerConfig(Runtime->Config);
    StartServers();
  } catch (const std::exception& e) {
    // An error ends the step where it was raised; what started keeps running.
    if (OnStartError) OnStartError(e.what());
  } catch (...) {
    if (OnStartError) OnStartError("Unknown error in the start step");
  }
}

void TFMainLogic::StartServers() {
  const std::string stars(55, '*');
  Log1(stars);
  Log1("*" + std::string(18, ' ') + BuildDefaults::ProductName + std::string(19, ' ') + "*");
  Log1(std::string(18, ' ') + "Version: " + ExeInfo1.FileVersion + std::string(15, ' '));
  Log1(stars);
  Log1("");

  LogSettingsEcho(ExeFolder() + kIniName);
  const std::shared_ptr<const TServerConfig> config = Runtime->Config;
  Runtime->Tls = LoadServerTls(*config);
  // The three servers share one port, so they are handed the same listener settings.
  THttpServerSettings listener;
  ApplyListenerSettings(listener, *config);
  listener.TlsCredentials = Runtime->Tls;

  // Each module is stored before its start, so one whose start fails is still freed at close.
  AuthServerModule = std::make_unique<TAuthServerModule>();
  AuthServerModule->StartAuthServer(config, listener, "Auth");
  ApiServerModule = std::make_unique<TApiServerModule>();
  ApiServerModule->StartApiServer(config, listener, "Api");
  AppServerModule = std::make_unique<TAppServerModule>();
  AppServerModule->StartAppServer(*config, listener);

  Log1("Exe=" + ExePath());
  UpdateGUI();

  OpsServerModule = std::make_unique<TOpsServerModule>();
  OpsServerModule->StartOpsServer(config->adminUrl, config->url, ServedServers(), Runtime->Tls);
}

std::vector<TServedServer> TFMainLogic::ServedServers() {
  std::vector<TServedServer> servers;
  servers.push_back({"auth", AuthServerModule->BaseUrl(), [this] { return AuthServerModule->DispatcherActive(); },
                     [this] { return AuthServerModule->HttpDispatcher.AtConnectionCap(); }});
  servers.push_back({"api", ApiServerModule->BaseUrl(), [this] { return ApiServerModule->DispatcherActive(); },
                     [this] { return ApiServerModule->HttpDispatcher.AtConnectionCap(); }});
  servers.push_back({"app", AppServerModule->BaseUrl(), [this] { return AppServerModule->DispatcherActive(); },
                     [this] { return AppServerModule->HttpDispatcher.AtConnectionCap(); }});
  return servers;
}

void TFMainLogic::UpdateGUI() {
  LogControl->AppendLine(AuthServerModule && AuthServerModule->DispatcherActive()
                             ? "AuthServer started at: " + AuthServerModule->BaseUrl()
                             : "AuthServer stopped");
  LogControl->AppendLine(ApiServerModule && ApiServerModule->DispatcherActive()
                             ? "ApiServer started at: " + ApiServerModule->BaseUrl()
                             : "ApiServer stopped");
}

void TFMainLogic::FormClose() {
  initTimer.stop();
  // Requests already received are answered before anything is freed.
  if (AuthServerModule) DrainServers();
  // The admin listener asks the servers how they are, so it goes first; the runtime goes once
  // nothing it holds is in use.
  OpsServerModule.reset();
  AuthServerModule.reset();
  ApiServerModule.reset();
  AppServerModule.reset();
  Runtime.reset();
}

std::string SwaggerUiUrl(const std::string& baseUrl) {
  std::string url = baseUrl;
  if (!url.empty() && url.back() != '/') url += '/';
  return url + "swaggerui";
}
