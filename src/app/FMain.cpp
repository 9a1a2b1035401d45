#include "app/FMain.h"

#include <cstdint>
#include <exception>

#include "BuildDefaults.h"
#include "app/Common.Config.h"
#include "app/uLibrary.h"

namespace {

constexpr const char* kIniName = "KestrelwickHost.ini";

void Log1(const std::string& text) { Logger()->Log(1, text); }

}  // namespace

TFMain::TFMain(ILogControl* AMemoInfo) : memoInfo(AMemoInfo) {
  initTimer.setSingleShot(true);
  initTimer.setInterval(1000);
  QObject::connect(&initTimer, &QTimer::timeout, [this] { initTimerTimer(); });
  initTimer.start();
}

TFMain::~TFMain() { FormClose(); }

void TFMain::initTimerTimer() {
  initTimer.stop();
  try {
    Caption += " ver " + ExeInfo1.FileVersion;
    serverConfig = std::make_unique<TServerConfig>();
    LoadServerConfig();
    StartServers();
  } catch (const std::exception& e) {
    // An error ends the step where it was raised; what started keeps running.
    if (OnStartError) OnStartError(e.what());
  }
}

void TFMain::StartServers() {
  const std::string stars(55, '*');
  Log1(stars);
  Log1("*" + std::string(18, ' ') + BuildDefaults::ProductName + std::string(19, ' ') + "*");
  Log1(std::string(18, ' ') + "Version: " + ExeInfo1.FileVersion + std::string(15, ' '));
  Log1(stars);
  Log1("");

  {
    const std::string iniPath = ExeFolder() + kIniName;
    const TIniFile iniFile(iniPath);
    Log1("iniFile: " + iniPath);
    Log1("");
    Log1("--- Settings ---");
    // Missing and empty keys both count as not found here.
    const auto read = [&](const char* section, const char* key) { return iniFile.ReadString(section, key, ""); };
    const auto echo = [&](const char* section, const char* key, const std::string& label,
                          const std::string& notFound) {
      const std::string value = read(section, key);
      Log1(label + (value.empty() ? notFound : value));
    };
    echo("Settings", "MemoLogLevel", "--Settings->memoLogLevel: ", "Entry not found - default: 3");
    echo("Settings", "FileLogLevel", "--Settings->fileLogLevel: ", "Entry not found - default: 4");
    Log1("");
    if (const std::string logFileNum = read("Settings", "LogFileNum"); logFileNum.empty()) {
      Log1("--Settings->LogFileNum: Entry not found");
    } else {
      // Wide arithmetic: the smallest 32-bit value minus one must not wrap.
      const std::int64_t shown = static_cast<std::int64_t>(StrToInt(logFileNum)) - 1;
      Log1("--Settings->LogFileNum: " + std::to_string(shown));
    }
    Log1("--- Database ---");
    echo("Database", "Server", "--Database->Server: ", "Entry not found");
    echo("Database", "Database", "----Database->Database: ", "Entry not found");
    echo("Database", "Username", "----Database->Username: ", "Entry not found");
    Log1("----Database->Password: " +
         std::string(read("Database", "Password").empty() ? "Entry not found" : "xxxxxxxx"));
    Log1("");
  }

  // The server modules start here, in this order, each on serverConfig->url:
  //   AuthServerModule = create; AuthServerModule->StartAuthServer(serverConfig->url, "Auth");
  //   ApiServerModule  = create; ApiServerModule->StartApiServer(serverConfig->url, "Api");
  //   AppServerModule  = create; AppServerModule->StartAppServer(serverConfig->url);
  // (their classes land with the servers)

  Log1("Exe=" + ExePath());
  UpdateGUI();
}

void TFMain::UpdateGUI() {
  memoInfo->AppendLine(AuthServerModule && AuthServerModule->DispatcherActive()
                           ? "AuthServer started at: " + AuthServerModule->BaseUrl()
                           : "AuthServer stopped");
  memoInfo->AppendLine(ApiServerModule && ApiServerModule->DispatcherActive()
                           ? "ApiServer started at: " + ApiServerModule->BaseUrl()
                           : "ApiServer stopped");
}

void TFMain::FormClose() {
  initTimer.stop();
  // Servers stop before the configuration they read goes away.
  AuthServerModule.reset();
  ApiServerModule.reset();
  AppServerModule.reset();
  serverConfig.reset();
}
