/*
 * Collects facts about a program file and the machine it runs on: version entries, system name,
 * user, host and standard folders. The version entries sit in a named section of the ELF file;
 * ReadVersionSection checks the file's identification, FindSection walks the section table for the
 * right word size, and the resulting name and value pairs fill TExeInfo's fields. The Windows
 * naming functions ask the system nothing and work only from the query result passed in. Missing
 * facts mostly come back as empty or default values, but the build time and the documents folder
 * throw.
 */
#include "app/ExeInfo.h"

#include <elf.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "config/uLibrary.h"

namespace {

// A section this large is not ours; refuse rather than read a huge file into memory.
constexpr std::uint64_t kMaxVersionSection = 64 * 1024;

// True only when all the bytes asked for were read. The stream's state is cleared first, because
// an earlier read past the end would otherwise make the seek fail.
bool ReadAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return in.good() || (in.eof() && static_cast<std::size_t>(in.gcount()) == size);
}

// The section header fields needed here, wide enough for both the 32-bit and the 64-bit layout.
struct TSection {
  std::uint32_t name;
  std::uint64_t offset, size;
  std::uint32_t type, link;
};

// Returns the content of the first section with the wanted name, or nothing when the table is
// damaged, the name is absent or the section is refused.
template <class Ehdr, class Shdr>
std::optional<std::string> FindSection(std::ifstream& in, const std::string& wanted) {
  Ehdr eh;
  if (!ReadAt(in, 0, &eh, sizeof eh)) return std::nullopt;
  // An offset of 0 means there is no section table. The entry size must match Shdr, since entries
  // are located by multiplying with its size.
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr)) return std::nullopt;
  auto section = [&](std::uint64_t index) -> std::optional<TSection> {
    Shdr sh;
    if (!ReadAt(in, eh.e_shoff + index * sizeof(Shdr), &sh, sizeof sh)) return std::nullopt;
    return TSection{sh.sh_name, sh.sh_offset, sh.sh_size, sh.sh_type, sh.sh_link};
  };
  std::uint64_t count = eh.e_shnum;
  std::uint64_t strIndex = eh.e_shstrndx;
  // For example, e_shnum 0 with a size of 65300 in entry 0 means 65300 sections.
  if (count == 0 || strIndex == SHN_XINDEX) {  // large tables keep the numbers in entry 0
    const auto first = section(0);
    if (!first) return std::nullopt;
    if (count == 0) count = first->size;
    if (strIndex == SHN_XINDEX) strIndex = first->link;
  }
  // Bounds the loop below and makes sure the name table's own index lies inside the table.
  if (count > 65536 || strIndex >= count) return std::nullopt;
  // Headers hold only offsets into this table of names, so it is loaded whole; its size is checked
  // before memory is taken for it.
  const auto strtab = section(strIndex);
  if (!strtab || strtab->size > 16 * 1024 * 1024) return std::nullopt;
  std::string names(strtab->size, '\0');
  if (!ReadAt(in, strtab->offset, names.data(), names.size())) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto s = section(i);
    if (!s) return std::nullopt;
    // The offset is checked before the pointer is formed. The string's own terminator ends the
    // comparison even if the table's last name has none.
    if (s->name >= names.size() || std::strcmp(names.c_str() + s->name, wanted.c_str()) != 0) continue;
    // A NOBITS section takes no space in the file, so there would be nothing of its own to read.
    if (s->type == SHT_NOBITS || s->size > kMaxVersionSection) return std::nullopt;
    std::string data(s->size, '\0');
    if (!ReadAt(in, s->offset, data.data(), data.size())) return std::nullopt;
    return data;
  }
  return std::nullopt;
}

// A missing entry and an empty one look the same to the caller.
std::string Field(const std::map<std::string, std::string>& block, const char* name) {
  const auto it = block.find(name);
  return it == block.end() ? std::string() : it->second;
}

// Reads decimal text. Missing, non-numeric or too large values give 0, while trailing text is
// ignored: "12abc" gives 12.
std::int64_t NumberField(const std::map<std::string, std::string>& block, const char* name) {
  const std::string text = Field(block, name);
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The result is in the machine's time zone and does not carry the offset; tm's year 124 and month
// 2 become 2024 and 3.
TDateTime LocalDateTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, 0});
}

// Splits at every "." and blank, after trimming the whole text.
std::vector<std::string> VersionParts(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  std::vector<std::string> parts;
  // Empty or blank text has no parts at all, not one empty part.
  if (first == std::string::npos) return parts;
  std::string part;
  for (char c : text.substr(first, last - first + 1)) {
    if (c == '.' || c == ' ' || c == '\t') {
      // Neighbouring separators leave an empty part between them: "1..2" gives "1", "" and "2".
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last part has no separator behind it to push it; after a final "." it is empty.
  parts.push_back(part);
  return parts;
}

// stat follows links, so a link to a folder counts; any error counts as no folder.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HOME wins over the password database when it is set and not empty. The result is a copy, as
// getpwuid's record may be overwritten by a later call.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

// Gives nothing when the file cannot be read, is not ELF, has the other byte order or lacks the
// section; a section without entries gives an empty map.
std::optional<std::map<std::string, std::string>> ReadVersionSection(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char ident[EI_NIDENT];
  if (!ReadAt(in, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  // Only files of this machine's byte order are read; the section is ours, not foreign.
  const bool little = std::endian::native == std::endian::little;
  if (ident[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB)) return std::nullopt;
  std::optional<std::string> data;
  // The class decides which header structs match the file's layout; with any other class, data
  // stays empty and the function gives up below.
  if (ident[EI_CLASS] == ELFCLASS64)
    data = FindSection<Elf64_Ehdr, Elf64_Shdr>(in, kVersionSectionName);
  else if (ident[EI_CLASS] == ELFCLASS32)
    data = FindSection<Elf32_Ehdr, Elf32_Shdr>(in, kVersionSectionName);
  if (!data) return std::nullopt;
  std::map<std::string, std::string> entries;
  std::size_t pos = 0;
  while (pos < data->size()) {
    auto end = data->find('\0', pos);
    // The last entry may lack its NUL; it then runs to the end, and pos moves past the size and
    // ends the loop.
    if (end == std::string::npos) end = data->size();
    const std::string entry = data->substr(pos, end - pos);
    pos = end + 1;
    const auto eq = entry.find('=');
    // Only the first "=" splits, so "A=b=c" is A with value "b=c". Entries without "=" are
    // skipped, and of two with the same name the first stays.
    if (eq != std::string::npos) entries.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return entries;
}

std::string Windows10EditionName(bool productInfoKnown, std::uint32_t productInfoType) {
  if (!productInfoKnown) return "Windows 10";
  // Only the low byte selects the edition: 0x130 is treated as 48.
  switch (productInfoType & 0xFF) {
    case 4: case 27: case 70: case 72: case 84: case 125: case 126: case 129: case 130:
      return "Windows 10 Enterprise";
    case 48: case 49: case 161: case 162:
      return "Windows 10 Pro";
    case 98: case 99: case 100: case 101:
      return "Windows 10 Home";
    case 121: case 122:
      return "Windows 10 Education";
    default:
      return "Windows 10";
  }
}

// Narrows down by platform, then major, then minor version; combinations not listed give
// "Unknown". The product type separates workstation from server names that share a version number.
std::string WindowsVersionName(const TWindowsVersionQuery& q) {
  if (!q.ok) return "Unknown";
  const std::string versionText = " (" + std::to_string(q.major) + "." + std::to_string(q.minor) +
                                  "." + std::to_string(q.build) + ")";
  const bool workstation = q.productType == 1;
  const auto server2016or2019 = [&] {
    return q.build < 17763 ? "Windows Server 2016" : "Windows Server 2019";
  };
  if (q.platform == 1) {
    if (q.major == 4 && q.minor == 0) return "Windows 95";
    if (q.major == 4 && q.minor == 10)
      return q.csdVersion.size() >= 2 && q.csdVersion[1] == 'A' ? "Windows 98 SE" : "Windows 98";
    if (q.major == 4 && q.minor == 90) return "Windows ME";
    return "Unknown";
  }
  if (q.platform != 2) return "Unknown";
  if (q.major <= 4) return "Windows NT";
  if (q.major == 5) {
    if (q.minor == 0) return "Windows 2000";
    if (q.minor == 1) return "Windows XP";
    if (q.minor == 2) return "Windows 2003";
    return "Unknown";
  }
  if (q.major == 6) {
    switch (q.minor) {
      case 0: return workstation ? "Windows Vista" : "Windows Server 2008";
      case 1: return workstation ? "Windows 7" : "Windows Server 2008R2";
      case 2: {
        // The plain query stops at 6.2 for programs without a manifest; ask the true version.
        const int major = q.trueVersionKnown ? q.trueMajor : q.major;
        // When the true version is not known, 6.2 is taken at its word and gives Windows 8 or
        // Server 2012.
        const int minor = q.trueVersionKnown ? q.trueMinor : q.minor;
        if (major == 6 && minor == 2) return workstation ? "Windows 8" : "Windows Server 2012";
        if (major == 6 && minor == 3) return workstation ? "Windows 8.1" : "Windows Server 2012R2";
        if (major == 10 && minor == 0)
          return workstation ? Windows10EditionName(q.productInfoKnown, q.productInfoType) + versionText
                             : server2016or2019();
        return "Unknown";
      }
      case 3: return workstation ? "Windows 8.1" : "Windows Server 2012R2";
      case 4:
        // Windows 11 did not get a major version of its own, so the build number decides: 21999 is
        // still 10, 22000 is 11.
        if (workstation) return q.build < 22000 ? "Windows 10" : "Windows 11";
        return server2016or2019();
      default: return "Unknown";
    }
  }
  // A workstation 10.0 with build 19045 and product type 48 gives "Windows 10 Pro (10.0.19045)";
  // with build 22631 it gives "Windows 11".
  if (q.major == 10 && q.minor == 0) {
    if (workstation)
      return q.build < 22000 ? Windows10EditionName(q.productInfoKnown, q.productInfoType) + versionText
                             : "Windows 11";
    return server2016or2019();
  }
  return "Unknown";
}

std::int32_t FileVersionPart(const std::string& fileVersion, std::size_t index) {
  if (fileVersion.empty()) return -1;
  const auto parts = VersionParts(fileVersion);
  if (index >= parts.size()) return -1;
  return StrToInt(parts[index]);
}

std::int32_t FileVersionToInt(const std::string& fileVersion) {
  if (fileVersion.empty()) return -1;
  std::string digits;
  for (std::string part : VersionParts(fileVersion)) {
    while (part.size() < 2) part.insert(part.begin(), '0');
    // Longer parts keep their first two digits: "1.123" becomes "0112", which is 112.
    digits += part.substr(0, 2);
  }
  return StrToInt(digits);
}

// A failed read is not reported; the object is still made and its fields keep their defaults.
TExeInfo::TExeInfo(bool readVersionInfo) {
  if (readVersionInfo) GetVersionInfo();
}

std::int32_t TExeInfo::GetVersionNr() const { return 0x01060101; }

std::string TExeInfo::Version() const {
  const auto nr = static_cast<std::uint32_t>(GetVersionNr());
  return std::to_string(nr >> 24 & 0xFF) + "." + std::to_string(nr >> 16 & 0xFF) + "." +
         std::to_string(nr >> 8 & 0xFF) + "." + std::to_string(nr & 0xFF);
}

bool TExeInfo::GetVersionInfo() { return GetVersionInfoOfApp(ExePath()); }

bool TExeInfo::GetVersionInfoOfApp(const std::string& AAppName) {
  const auto block = ReadVersionSection(AAppName);
  // Checked before the first assignment, so a failed read leaves the values of an earlier one
  // untouched.
  if (!block) return false;
  FFileFlags = static_cast<std::int32_t>(NumberField(*block, "FileFlags") & FileFlagsMask);
  FFileOS = static_cast<std::int32_t>(NumberField(*block, "FileOS"));
  FFileType = static_cast<std::int32_t>(NumberField(*block, "FileType"));
  // An absent, zero or unreadable FileDate falls back to the file's last change in local time, and
  // to a default date if stat fails too.
  if (const std::int64_t fileDate = NumberField(*block, "FileDate"); fileDate != 0) {
    FFileCreation = UnixToDateTime(fileDate);
  } else {
    struct stat st {};
    FFileCreation = stat(AAppName.c_str(), &st) == 0 ? LocalDateTime(st.st_mtime) : TDateTime{};
  }
  CompanyName = Field(*block, "CompanyName");
  FileDescription = Field(*block, "FileDescription");
  FileVersion = Field(*block, "FileVersion");
  InternalName = Field(*block, "InternalName");
  LegalCopyright = Field(*block, "LegalCopyright");
  // The entry's name has a plural "s" that the field lacks; both spellings are needed.
  LegalTradeMark = Field(*block, "LegalTradeMarks");
  OriginalFileName = Field(*block, "OriginalFileName");
  ProductName = Field(*block, "ProductName");
  ProductVersion = Field(*block, "ProductVersion");
  Comments = Field(*block, "Comments");
  return true;
}

// Reads the program's section anew, so it works even when the object was made without version
// info.
TDateTime TExeInfo::LinkerDateTime() const {
  const auto block = ReadVersionSection(ExePath());
  // Tested as text, because NumberField would turn a missing entry into 0 and so into a date in
  // 1970.
  if (!block || Field(*block, "LinkerTime").empty())
    throw std::runtime_error("Cannot read the build time of \"" + ExePath() + "\"");
  return UnixToDateTime(NumberField(*block, "LinkerTime"));
}

std::string TExeInfo::GetComputerName() const {
  char name[256] = {};
  // The last byte is kept out of the call and stays zero, since gethostname need not terminate a
  // name it cuts short.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name).substr(0, 15);
}

// Asks the password database for the effective user; LOGNAME counts only when that yields no name.
std::string TExeInfo::GetUserName() const {
  std::string name;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) name = pw->pw_name;
  if (name.empty())
    if (const char* logname = std::getenv("LOGNAME")) name = logname;
  return name.substr(0, 254);
}

std::string TExeInfo::GetOperatingSystem() const {
  std::string pretty;
  std::ifstream osRelease("/etc/os-release");
  for (std::string line; std::getline(osRelease, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    pretty = line.substr(12);
    // Quotes go only as a matching pair; the size check keeps a lone quote from being taken for
    // both ends.
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front())
      pretty = pretty.substr(1, pretty.size() - 2);
    break;
  }
  utsname u{};
  const bool haveUname = uname(&u) == 0;
  // Without a pretty name the kernel's name stands in, giving a text such as "Linux (6.1.0)".
  if (pretty.empty() && haveUname) pretty = u.sysname;
  if (pretty.empty()) return "Unknown";
  return haveUname ? pretty + " (" + u.release + ")" : pretty;
}

std::string TExeInfo::WindowsDir() const { return IsDirectory("/usr") ? "/usr/" : ""; }
std::string TExeInfo::SystemDir() const { return IsDirectory("/usr/lib") ? "/usr/lib/" : ""; }

// TMPDIR is returned as it is set, with or without a final slash and without a check that the
// folder exists.
std::string TExeInfo::TempDir() const {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp/";
}

// Takes the first folder that exists: the configured one, then Documents in the home folder, then
// the home folder itself.
std::string TExeInfo::MyDocumentsDir() const {
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && IsDirectory(d)) return d;
  const std::string home = HomeFolder();
  if (IsDirectory(home + "/Documents")) return home + "/Documents";
  if (IsDirectory(home)) return home;
  throw std::runtime_error("Could not find MyDocuments folder location.");
}
