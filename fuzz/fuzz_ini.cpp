// The settings-file reader on any file content: lookups, whole numbers and the start-up echo
// (which may refuse a LogFileNum that is no number) run without crashing, and no value read
// is longer than the reader's cut.
#include "FuzzSupport.h"
#include "app/Main.SettingsEcho.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = Fuzz::ScratchFolder() + "KestrelwickHost.ini";
  static const bool once = [] {
    SetExePath(Fuzz::ScratchFolder() + "KestrelwickHost");
    return true;
  }();
  (void)once;
  Fuzz::WriteFile(path, Fuzz::Text(data, size));
  const TIniFile ini(path);
  for (const char* section : {"Settings", "Database", "settings", ""})
    for (const char* key : {"memoLogLevel", "LogFileNum", "Server", "Password", "webClientVersion", ""}) {
      if (ini.ReadString(section, key, "").size() > TIniFile::MaxValueLength) Fuzz::Fail("a value beyond the cut");
      ini.ReadInteger(section, key, 0);
    }
  TDbConnectionParams uc{"localhost", "Zolva", "root", "x"};
  LoadDatabaseSettings(uc, "KestrelwickHost.ini");
  try {
    LogSettingsEcho(path);
  } catch (const EConvertError&) {
  }
  return 0;
}
