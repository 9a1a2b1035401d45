// The database settings of the settings file and the server configuration read from the JSON
// file beside the executable.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Common.ErrorKind.h"
#include "config/uLibrary.h"

// What the start-up echo and the configuration's own echo show for a secret.
inline constexpr const char* kMaskedSecret = "xxxxxxxx";

// The settings file at APath as last read, used again while the file is unchanged; a file
// changed within the last second or so is read afresh.
std::shared_ptr<const TIniFile> CurrentIniFile(const std::string& APath);

// The settings file's name; the file sits in the executable's folder.
inline constexpr const char* kSettingsFileName = "KestrelwickHost.ini";
// The executable's folder followed by kSettingsFileName.
std::string SettingsFilePath();
// The settings file of the servers, as CurrentIniFile has it.
std::shared_ptr<const TIniFile> ServerSettingsFile();

// The settings of a database connection; the database layer's connection class derives from
// it. The defaults are what a connection uses for a key the settings file lacks.
struct TDbConnectionParams {
  // The build's fallbacks.
  static std::string DefaultServer();
  static std::string DefaultPassword();

  std::string Server = DefaultServer();
  std::string Database = "Zolva";
  std::string Username = "root";
  std::string Password = DefaultPassword();
  int ConnectTimeout = 2;    // seconds per server of the Server list; below 1 means 2
  int PoolSize = 0;          // connections kept between calls; 0 opens one per call
  int PoolIdleTimeout = 60;  // seconds a kept connection may stay unused
};

// Applies section "Database" of the settings file (the executable's folder + iniFilename) to
// uc, key by key; a missing key (or a number key that is no number) keeps uc's current value.
// Logs nothing.
void LoadDatabaseSettings(TDbConnectionParams& uc, const std::string& iniFilename);

// Section "Database" of the settings file over the defaults, as the file is
// now: what one service call connects with.
TDbConnectionParams DatabaseSettings();

// Where and how the servers run. Written only during start-up, then only read.
class TServerConfig {
public:
  // Holds the defaults; writes its three creation lines (secrets masked) at level 1.
  TServerConfig();

  std::string url;
  std::string jwtTokenSecret;
  std::string adminPassword;
  std::string webAppFolder;
  std::string reportsFolder;
  // Tokens signed with it are still accepted until they expire; new ones are signed with
  // jwtTokenSecret only. Empty: no earlier secret.
  std::string jwtPreviousTokenSecret;
  // Where the admin listener (live, ready, metrics) listens; empty: no admin listener.
  std::string adminUrl;
  // PEM files for an https base URL (the full chain, the key); relative to the executable's
  // folder. Empty by default.
  std::string tlsCertificateFile;
  std::string tlsKeyFile;
  // The one IP address the servers listen on, e.g. 127.0.0.1 behind a reverse proxy on the
  // same machine. Empty: every interface.
  std::string bindAddress;

  static std::string DefaultUrl();
  static std::string DefaultJwtTokenSecret();
  static std::string DefaultAdminPassword();
  static std::string DefaultWebAppFolder();
  static std::string DefaultReportsFolder();

  // Compact JSON with the members in declared order and every secret as "xxxxxxxx".
  std::string SerializeMasked() const;
};

// A configuration file that exists but cannot be read or is not a configuration document.
class EServerConfigError : public ECodedError {
public:
  explicit EServerConfigError(const std::string& AMessage) : ECodedError(TErrorKind::ServerConfigError, AMessage) {}
};

// Replaces AConfig (which must hold one) by the executable's ".json" file applied to the
// defaults, and logs every effective value with its marker. Raises EServerConfigError and
// leaves AConfig as it was when the file cannot be used; nothing is logged after
// "-- Config file found." then.
void LoadServerConfig(std::shared_ptr<const TServerConfig>& AConfig);

// A configured file's full path: a relative one is taken from the executable's folder.
std::string ConfigFilePath(const std::string& APath);

// The servers' bindAddress as the listener takes it. Raises EServerConfigError when it is set
// but not an IP address.
std::string ServerBindAddress(const TServerConfig& AConfig);

// Key "swaggerUiBaseUrl" of section "Settings": where the Swagger UI pages load their assets
// from. Empty (the default) means the server's own copy. Read anew on every call.
std::string SwaggerUiBaseUrlSetting();

// Key "webClientVersion" of section "Settings" in the settings file named after the executable
// (its extension replaced by ".ini"): the browser client version the server expects, empty
// when unset. Read anew on every call.
std::string WebClientVersionSetting();

// The largest request body a server takes (413 above it): the limit of its paths that set none
// of their own, and the cap of the operations' own limits.
struct TMaxBodyBytesKey {
  const char* Name;       // of section "Settings"
  std::uint64_t Default;  // bytes
};
// Above the largest operation of each server, SaveTaskRow's 35 KiB on the task API; room for
// a TestApi text.
inline constexpr TMaxBodyBytesKey kAuthMaxBodyBytes{"authMaxBodyBytes", 16 * 1024};
inline constexpr TMaxBodyBytesKey kApiMaxBodyBytes{"apiMaxBodyBytes", 64 * 1024};
// A positive number of bytes, the key's default when it is missing or no positive number.
// Read at each server's start.
std::uint64_t MaxBodyBytesSetting(const TMaxBodyBytesKey& AKey);
