/*
 * Server settings come from two sources: INI files, cached and looked at again on each call, and a
 * JSON document applied to the built-in defaults. For the JSON, the bytes are decoded to UTF-8,
 * parsed and checked as a whole, and only then copied into a new TServerConfig that replaces the
 * caller's. The INI readers all go through CurrentIniFile, which shares one parsed file among
 * callers until its stamp changes. The table kMembers ties JSON names to fields and decides which
 * members are recognised.
 */
#include "config/Common.Config.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sys/stat.h>
#include <time.h>

#include "BuildDefaults.h"
#include "config/uLibrary.h"
#include "logging/Common.Logging.h"

namespace {

void Log1(const std::string& text) { Logger()->Log(1, text); }

// Writes one to four bytes by the size of the code point: U+20AC becomes E2 82 AC. Nothing is
// checked here, so the caller must keep surrogates and values above U+10FFFF out.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD and an odd last byte is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  // Reads the two bytes at i and i + 1, so i must be at most the size less 2; the loop's bound n
  // sees to that.
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  };
  const std::size_t n = bytes.size() / 2;
  for (std::size_t k = 0; k < n; ++k) {
    const char16_t u = unit(2 * k);
    // A high surrogate counts only together with a low one right after it. D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      const char16_t low = unit(2 * (k + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        // Steps over the low half, which would otherwise be read again as unpaired.
        ++k;
        continue;
      }
    }
    // Only the unpaired unit itself is replaced; the one after it is still read in its own right,
    // so D83D followed by "A" gives U+FFFD and then "A".
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
  }
  return out;
}

// The byte-order mark chooses UTF-8 or UTF-16; without one the text is taken as UTF-8.
std::string DecodeConfigText(std::string_view raw) {
  // The mark is cut off because the JSON parser would report it as a syntax error. A text shorter
  // than the mark merely compares unequal, as substr shortens its result.
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") return std::string(raw.substr(3));
  if (raw.substr(0, 2) == "\xFF\xFE") return Utf16ToUtf8(raw.substr(2), false);
  if (raw.substr(0, 2) == "\xFE\xFF") return Utf16ToUtf8(raw.substr(2), true);
  return std::string(raw);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EServerConfigError("Cannot open file \"" + path + "\". " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal; bad() is set only by a real read error, so a partly
  // read text is not parsed as if it were whole.
  if (in.bad()) throw EServerConfigError("Cannot read file \"" + path + "\".");
  return text;
}

using TMember = std::string TServerConfig::*;
// Pairs a JSON member name with the string field it fills. A new setting needs a row in the table
// below to be read from the file, and its own lines in SerializeMasked and LoadServerConfig to be
// echoed.
struct TMemberInfo {
  const char* name;
  TMember member;
};
constexpr std::array<TMemberInfo, 10> kMembers{{
    {"url", &TServerConfig::url},
    {"jwtTokenSecret", &TServerConfig::jwtTokenSecret},
    {"adminPassword", &TServerConfig::adminPassword},
    {"webAppFolder", &TServerConfig::webAppFolder},
    {"reportsFolder", &TServerConfig::reportsFolder},
    {"jwtPreviousTokenSecret", &TServerConfig::jwtPreviousTokenSecret},
    {"adminUrl", &TServerConfig::adminUrl},
    {"tlsCertificateFile", &TServerConfig::tlsCertificateFile},
    {"tlsKeyFile", &TServerConfig::tlsKeyFile},
    {"bindAddress", &TServerConfig::bindAddress},
}};

// The result points into the static table and is null for an unknown name.
const TMemberInfo* FindMember(std::string_view name) {
  for (const auto& m : kMembers)
    if (name == m.name) return &m;  // letter case counts
  return nullptr;
}

// "line L, column C" of a byte offset, for the operator who has to fix the file.
std::string TextPosition(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto lastNl = before.rfind('\n');
  const std::size_t column = offset - (lastNl == std::string_view::npos ? 0 : lastNl + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

constexpr std::size_t kMaxConfigDepth = 1024;

// Parses and checks the whole document before anything is created, so a bad file logs nothing.
boost::json::object ParseConfigDocument(const std::string& text) {
  boost::system::error_code ec;
  // Unknown members are skipped however deep they nest; the bound only keeps a hostile file
  // from taking the stack.
  boost::json::parse_options options;
  options.max_depth = kMaxConfigDepth;
  boost::json::parser parser({}, options);
  // The text must be one complete document: a truncated one, or extra text after it, is an error
  // too. The number of characters consumed serves as the error's offset.
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (ec) throw EServerConfigError(ec.message() + " at " + TextPosition(text, used));
  // Boost.JSON keeps the last of duplicate members, as the configuration wants.
  boost::json::value doc = parser.release();
  if (!doc.is_object()) throw EServerConfigError("The configuration document is not a JSON object");
  boost::json::object& obj = doc.as_object();
  for (const auto& kv : obj) {
    // Members that are not in the table are ignored whatever their type. Known ones must be
    // strings or null, which LoadServerConfig relies on when it calls get_string.
    if (!FindMember(kv.key())) continue;
    if (!kv.value().is_string() && !kv.value().is_null())
      throw EServerConfigError("Member \"" + std::string(kv.key()) + "\" must be a JSON string");
  }
  // obj is a reference into doc, so without the move the whole object would be copied.
  return std::move(obj);
}

// Compares values, not origins: a file that spells out the default value is still marked as
// default.
std::string Marker(const std::string& value, const std::string& fallback) {
  return value == fallback ? " [default]" : " [from config]";
}

}  // namespace

// Every service call asks for the settings, and reading and parsing the file costs more than
// looking at its stamp.
std::shared_ptr<const TIniFile> CurrentIniFile(const std::string& path) {
  // Tells whether a path still leads to the same unchanged file. Device and inode catch a file
  // replaced by another, even one of equal size; the change time catches an edit whose
  // modification time was set back.
  struct TStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const TStamp& o) const {
      return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
             modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
             changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
  };
  struct TEntry {
    TStamp stamp;
    std::shared_ptr<const TIniFile> ini;
  };
  static std::mutex lock;
  static std::unordered_map<std::string, TEntry> cache;
  // A missing file keeps this empty stamp, which compares equal to the next one, so its absence is
  // cached as well.
  TStamp stamp;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    stamp = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  // File times move in clock ticks: a file changed within the last second could be changed
  // again under the same stamp, so it is read afresh until it is older.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds are compared and must differ by more than 1: a file changed in second 100 is
  // read afresh in 101 and may come from the cache from 102 on. Both times must be old enough.
  const bool settled = !stamp.exists || (now.tv_sec - stamp.changed.tv_sec > 1 && now.tv_sec - stamp.modified.tv_sec > 1);
  if (settled) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = cache.find(path);
    if (it != cache.end() && it->second.stamp == stamp) return it->second.ini;
  }
  // The file is read outside the lock, so a slow read does not hold up callers of other paths; two
  // threads may read the same file at once, and the later one's entry stays. The stamp was taken
  // before the read, so a change in between that alters it makes the next call read again.
  auto ini = std::make_shared<const TIniFile>(path);
  std::lock_guard<std::mutex> guard(lock);
  // Replacing the entry does not disturb callers still using the former one, as their shared
  // pointers keep it alive.
  cache[path] = {stamp, ini};
  return ini;
}

// Joined without a separator, so the folder has to end in one.
std::string SettingsFilePath() { return ExeFolder() + kSettingsFileName; }

std::shared_ptr<const TIniFile> ServerSettingsFile() { return CurrentIniFile(SettingsFilePath()); }

void LoadDatabaseSettings(TDbConnectionParams& uc, const std::string& iniFilename) {
  // Holding the shared pointer keeps the parsed file alive through all the reads below, even if
  // another thread replaces the cache entry meanwhile. All keys thus come from one state of the
  // file.
  const auto file = CurrentIniFile(ExeFolder() + iniFilename);
  const TIniFile& ini = *file;
  uc.Server = ini.ReadString("Database", "Server", uc.Server);
  uc.Database = ini.ReadString("Database", "Database", uc.Database);
  uc.Username = ini.ReadString("Database", "Username", uc.Username);
  uc.Password = ini.ReadString("Database", "Password", uc.Password);
  uc.ConnectTimeout = ini.ReadInteger("Database", "ConnectTimeout", uc.ConnectTimeout);
  uc.PoolSize = ini.ReadInteger("Database", "PoolSize", uc.PoolSize);
  uc.PoolIdleTimeout = ini.ReadInteger("Database", "PoolIdleTimeout", uc.PoolIdleTimeout);
}

TDbConnectionParams DatabaseSettings() {
  TDbConnectionParams settings;
  LoadDatabaseSettings(settings, kSettingsFileName);
  return settings;
}

std::string TServerConfig::DefaultUrl() { return "http://localhost:2004/vexal/tarn"; }
std::string TDbConnectionParams::DefaultServer() { return BuildDefaults::DbServer; }
std::string TDbConnectionParams::DefaultPassword() { return BuildDefaults::DbPassword; }

std::string TServerConfig::DefaultJwtTokenSecret() { return BuildDefaults::JwtTokenSecret; }
std::string TServerConfig::DefaultAdminPassword() { return BuildDefaults::AdminPassword; }
std::string TServerConfig::DefaultWebAppFolder() { return "static"; }
std::string TServerConfig::DefaultReportsFolder() { return "static/"; }

// Fields not assigned here stay empty, and empty is their default. The echo must follow the
// assignments, as it prints the fields as they are then.
TServerConfig::TServerConfig() {
  Log1("--TServerConfig.Create - start");
  url = DefaultUrl();
  jwtTokenSecret = DefaultJwtTokenSecret();
  adminPassword = DefaultAdminPassword();
  webAppFolder = DefaultWebAppFolder();
  reportsFolder = DefaultReportsFolder();
  Log1("--ServerConfigSerialize: " + SerializeMasked());
  Log1("--TServerConfig.Create - end");
}

// Secrets are masked even when empty. Boost.JSON keeps insertion order, so the order of these
// lines is the order of the output.
std::string TServerConfig::SerializeMasked() const {
  boost::json::object obj;
  obj["url"] = url;
  obj["jwtTokenSecret"] = kMaskedSecret;
  obj["adminPassword"] = kMaskedSecret;
  obj["webAppFolder"] = webAppFolder;
  obj["reportsFolder"] = reportsFolder;
  obj["jwtPreviousTokenSecret"] = kMaskedSecret;
  obj["adminUrl"] = adminUrl;
  obj["tlsCertificateFile"] = tlsCertificateFile;
  obj["tlsKeyFile"] = tlsKeyFile;
  obj["bindAddress"] = bindAddress;
  return boost::json::serialize(obj);
}

void LoadServerConfig(std::shared_ptr<const TServerConfig>& AConfig) {
  if (!AConfig) throw std::logic_error("LoadServerConfig needs a server configuration to start from");
  Log1("--LoadServerConfig - start");
  const std::string path = ChangeFileExt(ExePath(), ".json");
  Log1("-- Config file: " + path);
  std::error_code ec;
  // The error_code forms do not throw: a path that cannot be examined counts as not found, and so
  // does a directory. The caller's configuration is then kept and echoed below.
  if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec)) {
    Log1("-- Config file not found.");
  } else {
    Log1("-- Config file found.");
    // Reading, decoding and checking come before the new object is made, because its constructor
    // writes log lines and a rejected file must leave none.
    const boost::json::object doc = ParseConfigDocument(DecodeConfigText(ReadWholeFile(path)));
    auto localConfig = std::make_shared<TServerConfig>();
    for (const auto& kv : doc) {
      // A null empties the field, while an absent member leaves the default: "webAppFolder": null
      // gives "", no such member gives "static".
      if (const TMemberInfo* m = FindMember(kv.key()))
        (*localConfig).*(m->member) =
            kv.value().is_null() ? std::string() : std::string(kv.value().get_string());
    }
    Log1("-- localConfig loaded from config file");
    // Gives up only this reference; the former object lives on while others still hold it.
    AConfig.reset();
    Log1("-- serverConfig.Free - called");
    AConfig = std::move(localConfig);
    Log1("-- serverConfig := localConfig - called");
  }
  // Reached with or without a file, so the effective values are echoed either way.
  const TServerConfig& c = *AConfig;
  Log1("--- Server Config Values ---");
  Log1("-- url: " + c.url + Marker(c.url, TServerConfig::DefaultUrl()));
  Log1(std::string("-- adminPassword: ") + kMaskedSecret +
       Marker(c.adminPassword, TServerConfig::DefaultAdminPassword()));
  Log1(std::string("-- jwtTokenSecret: ") + kMaskedSecret +
       Marker(c.jwtTokenSecret, TServerConfig::DefaultJwtTokenSecret()));
  Log1("-- webAppFolder: " + c.webAppFolder + Marker(c.webAppFolder, TServerConfig::DefaultWebAppFolder()));
  Log1(std::string("-- jwtPreviousTokenSecret: ") + kMaskedSecret + Marker(c.jwtPreviousTokenSecret, ""));
  Log1("-- adminUrl: " + c.adminUrl + Marker(c.adminUrl, ""));
  Log1("-- tlsCertificateFile: " + c.tlsCertificateFile + Marker(c.tlsCertificateFile, ""));
  Log1("-- tlsKeyFile: " + c.tlsKeyFile + Marker(c.tlsKeyFile, ""));
  Log1("-- bindAddress: " + c.bindAddress + Marker(c.bindAddress, ""));
  Log1("-- serverConfig.reportsFolder: " + c.reportsFolder);
  Log1("--LoadServerConfig - end");
}

// An empty path stays empty, so an unset file setting does not turn into the bare folder.
// "certs/a.pem" gets the folder put in front; a path starting with "/" is returned as it is.
std::string ConfigFilePath(const std::string& APath) {
  if (APath.empty() || APath.front() == '/') return APath;
  return ExeFolder() + APath;
}

std::string ServerBindAddress(const TServerConfig& AConfig) {
  if (AConfig.bindAddress.empty()) return {};
  boost::system::error_code ec;
  // Called only to check the text; the parsed address is dropped and the configured spelling
  // returned. No name lookup takes place, so a host name such as localhost is refused.
  boost::asio::ip::make_address(AConfig.bindAddress, ec);
  if (ec)
    throw EServerConfigError("bindAddress \"" + AConfig.bindAddress + "\" in " + ChangeFileExt(ExePath(), ".json") +
                             " is not an IP address such as 127.0.0.1 or ::1");
  return AConfig.bindAddress;
}

std::string SwaggerUiBaseUrlSetting() {
  return ServerSettingsFile()->ReadString("Settings", "swaggerUiBaseUrl", "");
}

// This path follows the executable's name, whereas the other settings use the fixed
// kSettingsFileName. When the two differ, CurrentIniFile caches them as separate files.
std::string WebClientVersionSetting() {
  return CurrentIniFile(ChangeFileExt(ExePath(), ".ini"))->ReadString("Settings", "webClientVersion", "");
}

std::uint64_t MaxBodyBytesSetting(const TMaxBodyBytesKey& AKey) {
  // 0 stands in for a missing key and, like a negative number, leads to the key's default: for
  // apiMaxBodyBytes, 0 gives 65536 and 1000 gives 1000. The value is a signed 32-bit number, so
  // the highest limit that can be set is 2147483647 bytes.
  const std::int32_t bytes = ServerSettingsFile()->ReadInteger("Settings", AKey.Name, 0);
  return bytes > 0 ? static_cast<std::uint64_t>(bytes) : AKey.Default;
}
