// The listener's settings taken from the settings file and the server configuration.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "http/Http.Server.h"

class TServerConfig;
class TTrustedProxies;

// A key of section "Settings" that defends the listener against hostile clients, with the
// setting it fills and its unit.
struct TListenerSettingKey {
  const char* Name;
  std::uint64_t Unit;
  std::uint64_t (*Get)(const THttpServerSettings&);
  void (*Set)(THttpServerSettings&, std::uint64_t);
};
extern const std::array<TListenerSettingKey, 5> kListenerSettingKeys;

// Key "trustedProxies" of section "Settings": the reverse proxies whose X-Forwarded-For and
// X-Forwarded-Proto are believed, the loopback addresses when the key is missing or empty. Read
// at each server's start; raises EServerConfigError for an entry that is no address or block.
std::shared_ptr<const TTrustedProxies> TrustedProxiesSetting();

// Applies the keys of kListenerSettingKeys and trustedProxies of section "Settings" to
// ASettings; a missing number, or one below 1, keeps its default. Read at each server's start.
// Also AConfig's bindAddress and strictTransportSecurity.
void ApplyListenerSettings(THttpServerSettings& ASettings, const TServerConfig& AConfig);

// Key "strictTransportSecurity" of section "Settings": the Strict-Transport-Security value on
// https answers, "max-age=31536000" (a year) when the key is missing; empty sends none.
std::string StrictTransportSecuritySetting();

// The certificate pair of an https base URL; null for http. Raises EServerConfigError when an
// https URL has no pair, ETlsError for a file that cannot be used.
std::shared_ptr<TTlsCredentials> LoadServerTls(const TServerConfig& AConfig);
