/*
 * Turns the settings file and the server configuration into what the listener runs with: limits,
 * trusted proxies, bind address, HSTS value and TLS credentials. ApplyListenerSettings fills a
 * caller's THttpServerSettings, looping over a key table for the numbers and calling the
 * single-setting readers for the rest. LoadServerTls works separately, from the configuration
 * alone.
 */
#include "http/Http.Settings.h"

#include <stdexcept>

#include "config/Common.Config.h"
#include "config/uLibrary.h"
#include "http/Http.Tls.h"
#include "http/Http.TrustedProxies.h"
#include "http/Http.Util.h"

constexpr std::uint64_t kMiB = 1024 * 1024;

// Get returns the stored value, so bytes for the MB keys; only the caller of Set applies Unit.
// Keep the array size equal to the rows, here and in the header: a spare element would hold null
// pointers that ApplyListenerSettings uses.
const std::array<TListenerSettingKey, 5> kListenerSettingKeys{{
    {"maxConnections", 1, [](const THttpServerSettings& s) -> std::uint64_t { return s.MaxConnections; },
     [](THttpServerSettings& s, std::uint64_t v) { s.MaxConnections = v; }},
    {"maxConnectionsPerAddress", 1,
     [](const THttpServerSettings& s) -> std::uint64_t { return s.MaxConnectionsPerAddress; },
     [](THttpServerSettings& s, std::uint64_t v) { s.MaxConnectionsPerAddress = v; }},
    {"bodyMemoryMB", kMiB, [](const THttpServerSettings& s) { return s.BodyMemoryBudget; },
     [](THttpServerSettings& s, std::uint64_t v) { s.BodyMemoryBudget = v; }},
    {"answerMemoryMB", kMiB, [](const THttpServerSettings& s) { return s.AnswerMemoryBudget; },
     [](THttpServerSettings& s, std::uint64_t v) { s.AnswerMemoryBudget = v; }},
    {"minBodyRate", 1, [](const THttpServerSettings& s) { return s.MinBodyRate; },
     [](THttpServerSettings& s, std::uint64_t v) { s.MinBodyRate = v; }},
}};

std::shared_ptr<const TTrustedProxies> TrustedProxiesSetting() {
  const std::string list = ServerSettingsFile()->ReadString("Settings", "trustedProxies", "");
  if (list.empty()) return TTrustedProxies::Loopback();
  try {
    return std::make_shared<const TTrustedProxies>(TTrustedProxies::Parse(list));
  } catch (const std::invalid_argument& e) {
    // Rethrown with the key's name in front, so the error tells which setting to correct.
    throw EServerConfigError(std::string("Settings->trustedProxies: ") + e.what());
  }
}

void ApplyListenerSettings(THttpServerSettings& ASettings, const TServerConfig& AConfig) {
  const auto file = ServerSettingsFile();
  for (const auto& key : kListenerSettingKeys) {
    const int value = file->ReadInteger("Settings", key.Name, 0);
    // A missing key reads as 0 and so leaves the default. bodyMemoryMB 4096 gives 4096 * 1048576 =
    // 4294967296 bytes, which needs the 64-bit product.
    if (value >= 1) key.Set(ASettings, static_cast<std::uint64_t>(value) * key.Unit);
  }
  ASettings.TrustedProxies = TrustedProxiesSetting();
  ASettings.BindAddress = ServerBindAddress(AConfig);
  ASettings.StrictTransportSecurity = StrictTransportSecuritySetting();
}

std::string StrictTransportSecuritySetting() {
  // The fallback comes from a default-constructed THttpServerSettings, so the default value is
  // kept in one place.
  return ServerSettingsFile()->ReadString("Settings", "strictTransportSecurity", THttpServerSettings().StrictTransportSecurity);
}

std::shared_ptr<TTlsCredentials> LoadServerTls(const TServerConfig& AConfig) {
  // Stays false when parsing throws, so a malformed URL returns null just as http does.
  bool https = false;
  try {
    https = ParseBaseUrl(AConfig.url).Scheme == "https";
  } catch (const std::invalid_argument&) {
    // A malformed URL is the listener's to report.
  }
  if (!https) return nullptr;
  // Either file name missing is enough to refuse the start of https.
  if (AConfig.tlsCertificateFile.empty() || AConfig.tlsKeyFile.empty())
    throw EServerConfigError("The https base URL \"" + AConfig.url +
                             "\" needs a certificate: set tlsCertificateFile and tlsKeyFile in " +
                             ChangeFileExt(ExePath(), ".json"));
  return std::make_shared<TTlsCredentials>(ConfigFilePath(AConfig.tlsCertificateFile),
                                           ConfigFilePath(AConfig.tlsKeyFile));
}
