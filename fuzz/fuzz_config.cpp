// The server-configuration loader on any file content: it applies the file or refuses it with
// its own error, and a refused file leaves the configuration as it was.
#include <tuple>

#include "FuzzSupport.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = Fuzz::ScratchFolder() + "KestrelwickHost.json";
  static const bool once = [] {
    SetExePath(Fuzz::ScratchFolder() + "KestrelwickHost");
    return true;
  }();
  (void)once;
  Fuzz::WriteFile(path, Fuzz::Text(data, size));
  std::shared_ptr<const TServerConfig> config = std::make_shared<const TServerConfig>();
  const auto members = [](const TServerConfig& c) {
    return std::tie(c.url, c.jwtTokenSecret, c.adminPassword, c.webAppFolder, c.reportsFolder,
                    c.jwtPreviousTokenSecret, c.adminUrl);
  };
  const TServerConfig before = *config;
  try {
    LoadServerConfig(config);
  } catch (const EServerConfigError&) {
    if (members(*config) != members(before)) Fuzz::Fail("a refused configuration file changed the configuration");
  }
  return 0;
}
