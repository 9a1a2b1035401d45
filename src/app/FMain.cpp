/*
 * Runs the host's start and close without needing a window. A one-shot timer fires the start step,
 * which loads the configuration, builds the runtime and starts the servers; FormClose undoes this.
 * The timer needs a running Qt event loop. Runtime stays null until the configuration has loaded,
 * so the status lines and the close test it first.
 */
#include "app/FMain.h"

#include <exception>

#include "BuildDefaults.h"
#include "app/Main.SettingsEcho.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"

namespace {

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
    // Done before the configuration loads, so the caption shows the version even when loading
    // fails.
    Caption += " ver " + ExeInfo1.FileVersion;
    CaptionChanged();
    std::shared_ptr<const TServerConfig> config = std::make_shared<const TServerConfig>();
    LoadServerConfig(config);
    Runtime = std::make_unique<THostRuntime>(std::move(config));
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

  LogSettingsEcho(SettingsFilePath());
  Runtime->StartServers();

  Log1("Exe=" + ExePath());
  UpdateGUI();

  // Comes last because it reads the modules created by Runtime->StartServers(); an exception above
  // skips it.
  Runtime->StartOps();
}

void TFMainLogic::UpdateGUI() {
  const auto* auth = Runtime ? Runtime->AuthServerModule.get() : nullptr;
  const auto* api = Runtime ? Runtime->ApiServerModule.get() : nullptr;
  LogControl->AppendLine(auth && auth->DispatcherActive() ? "AuthServer started at: " + auth->BaseUrl()
                                                          : "AuthServer stopped");
  LogControl->AppendLine(api && api->DispatcherActive() ? "ApiServer started at: " + api->BaseUrl()
                                                        : "ApiServer stopped");
}

THostStop TFMainLogic::FormClose() {
  // Keeps a close within the first second from being followed by a start.
  initTimer.stop();
  if (!Runtime) return FStop;
  FStop = Runtime->Shutdown();
  if (FStop == THostStop::Stopped) Runtime.reset();
  return FStop;
}

std::string SwaggerUiUrl(const std::string& baseUrl) {
  std::string url = baseUrl;
  // Both "/auth" and "/auth/" give "/auth/swaggerui"; an empty base gives just "swaggerui".
  if (!url.empty() && url.back() != '/') url += '/';
  return url + "swaggerui";
}
