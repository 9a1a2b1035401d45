/*
 * Reads the settings file and writes its keys to the log at level 1, so the start-up log shows
 * what the file says. The lambdas build on one another: read fetches a value as text, echo prints
 * it or a not-found text, and echoSetting and echoNumber put a default into that text. Most
 * defaults come from default-constructed settings structs or shared constants, so the echo follows
 * when those change. Values go out as written, with no range check, except LogFileNum, which is
 * converted, and the password, which is masked.
 */
#include "app/Main.SettingsEcho.h"

#include <cstdint>

#include "auth/Auth.LoginThrottle.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"
#include "http/Http.Server.h"
#include "http/Http.Settings.h"
#include "http/Http.TrustedProxies.h"
#include "logging/Common.Logging.h"

namespace {

void Log1(const std::string& text) { Logger()->Log(1, text); }

}  // namespace

void LogSettingsEcho(const std::string& iniPath) {
  const TIniFile iniFile(iniPath);
  Log1("iniFile: " + iniPath);
  Log1("");
  Log1("--- Settings ---");
  // Missing and empty keys both count as not found here.
  const auto read = [&](const char* section, const char* key) { return iniFile.ReadString(section, key, ""); };
  const auto echo = [&](const char* section, const char* key, const std::string& label, const std::string& notFound) {
    const std::string value = read(section, key);
    Log1(label + (value.empty() ? notFound : value));
  };
  // These two defaults are literals, so a change elsewhere must be repeated here;
  // AddMemoLogAppender falls back to the same 3.
  echo("Settings", "MemoLogLevel", "--Settings->memoLogLevel: ", "Entry not found - default: 3");
  echo("Settings", "FileLogLevel", "--Settings->fileLogLevel: ", "Entry not found - default: 4");
  Log1("");
  if (const std::string logFileNum = read("Settings", "LogFileNum"); logFileNum.empty()) {
    Log1("--Settings->LogFileNum: Entry not found");
  } else {
    // Wide arithmetic: the smallest 32-bit value minus one must not wrap.
    const std::int64_t shown = static_cast<std::int64_t>(StrToInt(logFileNum)) - 1;
    // A LogFileNum of 5 is logged as 4.
    Log1("--Settings->LogFileNum: " + std::to_string(shown));
  }
  const TLoginThrottleSettings throttle;
  const auto echoSetting = [&](const char* key, std::int64_t fallback) {
    echo("Settings", key, std::string("--Settings->") + key + ": ", "Entry not found - default: " + std::to_string(fallback));
  };
  echoSetting("loginFailureLimit", throttle.Address.Failures);
  echoSetting("loginFailureWindowSeconds", throttle.Address.Window.count());
  echoSetting("loginUserFailureLimit", throttle.User.Failures);
  echoSetting("loginUserFailureWindowSeconds", throttle.User.Window.count());
  echoSetting("loginFailureMaxAddresses", static_cast<std::int64_t>(throttle.MaxAddresses));
  echoSetting("loginFailureMaxUsers", static_cast<std::int64_t>(throttle.MaxUsers));
  Log1("--- Database ---");
  echo("Database", "Server", "--Database->Server: ", "Entry not found");
  echo("Database", "Database", "----Database->Database: ", "Entry not found");
  echo("Database", "Username", "----Database->Username: ", "Entry not found");
  // Does not go through echo, which would print the value; only whether a password is set reaches
  // the log.
  Log1(std::string("----Database->Password: ") + (read("Database", "Password").empty() ? "Entry not found" : kMaskedSecret));
  const TDbConnectionParams defaults;
  const auto echoNumber = [&](const char* key, int fallback) {
    echo("Database", key, std::string("----Database->") + key + ": ",
         "Entry not found - default: " + std::to_string(fallback));
  };
  echoNumber("ConnectTimeout", defaults.ConnectTimeout);
  echoNumber("PoolSize", defaults.PoolSize);
  echoNumber("PoolIdleTimeout", defaults.PoolIdleTimeout);
  Log1("");
  Log1("--- Listener ---");
  const THttpServerSettings listener;
  // The struct's value is divided by the key's Unit before it is shown as the default; a value
  // found in the file is printed undivided.
  for (const auto& key : kListenerSettingKeys) echoSetting(key.Name, static_cast<std::int64_t>(key.Get(listener) / key.Unit));
  // The two body limits carry their default in the key itself, so no listener struct is asked.
  for (const auto& key : {kAuthMaxBodyBytes, kApiMaxBodyBytes})
    echoSetting(key.Name, static_cast<std::int64_t>(key.Default));
  // Written empty it is a choice of its own: https answers carry no such header.
  const std::string hsts = iniFile.ReadString("Settings", "strictTransportSecurity", listener.StrictTransportSecurity);
  Log1("--Settings->strictTransportSecurity: " + (hsts.empty() ? std::string("empty - not sent") : hsts));
  echo("Settings", "trustedProxies", "--Settings->trustedProxies: ",
       "Entry not found - default: " + std::string(TTrustedProxies::kLoopbackList));
  Log1("");
}
