// What the program knows about itself and its machine: the version block of the executable,
// the numbers derived from its file version, the computer and user name, the operating
// system's name and a few standard folders.
//
// Linux has no version resource, so the build writes one into a read-only ELF section named
// ".kw_version": NUL-terminated "Name=Value" entries. Numbers kept there:
//   FileFlags  1 (debug) for a debug build, 0 otherwise; masked with FileFlagsMask (0x3F)
//   FileOS     0 ("unknown"): the Windows operating-system codes name no Linux target
//   FileType   1 (an application)
//   FileDate   seconds since 1970 or 0 (none: FileCreation is then the file's modification time)
//   LinkerTime seconds since 1970 (UTC) at which the build was configured
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/Common.DateTime.h"

inline constexpr const char* kVersionSectionName = ".kw_version";

// The entries of a version section, or nullopt when the file is no ELF file or has none.
std::optional<std::map<std::string, std::string>> ReadVersionSection(const std::string& path);

// What the Windows version query reports; the naming tables below work on these numbers.
struct TWindowsVersionQuery {
  bool ok = true;             // the query itself succeeded
  int platform = 2;           // 1: Windows 9x, 2: NT
  int major = 0, minor = 0, build = 0;
  std::string csdVersion;     // service-pack text
  int servicePackMajor = 0, servicePackMinor = 0;
  int productType = 1;        // 1: workstation
  bool trueVersionKnown = false;  // the unmanifested query answered
  int trueMajor = 0, trueMinor = 0;
  bool productInfoKnown = false;  // the product-info query answered
  std::uint32_t productInfoType = 0;
};

// The Windows naming tables: "Windows 7", "Windows 10 Pro (10.0.19045)", "Unknown", ...
std::string WindowsVersionName(const TWindowsVersionQuery& q);
// The edition of a Windows 10 workstation by its product type.
std::string Windows10EditionName(bool productInfoKnown, std::uint32_t productInfoType);

// The parts of a file version text: part 0 is the major version. -1 when the text is empty or
// has no such part; raises EConvertError when the part is not a number.
std::int32_t FileVersionPart(const std::string& fileVersion, std::size_t index);
// Two digits per part: "0.9.11.0" -> 91100. -1 for an empty text; raises on non-numbers.
std::int32_t FileVersionToInt(const std::string& fileVersion);

class TExeInfo {
public:
  // Reads the running executable's version block unless told not to (as a form designer would).
  explicit TExeInfo(bool readVersionInfo = true);
  virtual ~TExeInfo() = default;

  static constexpr const char* kNotRead = "Updated at run-time";
  static constexpr std::int32_t FileFlagsMask = 0x3F;

  std::string CompanyName = kNotRead, FileDescription = kNotRead, FileVersion = kNotRead,
              InternalName = kNotRead, LegalCopyright = kNotRead, LegalTradeMark = kNotRead,
              OriginalFileName = kNotRead, ProductName = kNotRead, ProductVersion = kNotRead,
              Comments = kNotRead;

  std::int32_t FileFlags() const { return FFileFlags; }
  std::int32_t FileOS() const { return FFileOS; }
  std::int32_t FileType() const { return FFileType; }
  TDateTime FileCreation() const { return FFileCreation; }

  virtual std::int32_t GetVersionNr() const;
  // GetVersionInfoOfApp on the running executable.
  virtual bool GetVersionInfo();
  virtual std::string GetComputerName() const;
  virtual std::string GetUserName() const;
  virtual std::string GetOperatingSystem() const;

  // Reads the version block of any file into the fields; false (fields unchanged) without one.
  bool GetVersionInfoOfApp(const std::string& AAppName);

  // The component's own version; writing it has no effect.
  std::string Version() const;
  void SetVersion(const std::string&) {}

  std::int32_t MajorVersion() const { return FileVersionPart(FileVersion, 0); }
  std::int32_t MinorVersion() const { return FileVersionPart(FileVersion, 1); }
  std::int32_t ReleaseNumber() const { return FileVersionPart(FileVersion, 2); }
  std::int32_t BuildNumber() const { return FileVersionPart(FileVersion, 3); }
  std::int32_t FileVersionInt() const { return FileVersionToInt(FileVersion); }

  // The build time stored in the running executable; raises when it cannot be read.
  TDateTime LinkerDateTime() const;

  std::string ComputerName() const { return GetComputerName(); }
  std::string UserName() const { return GetUserName(); }
  std::string OSName() const { return GetOperatingSystem(); }
  // Linux stand-ins: "/usr/" holds the operating system, "/usr/lib/" its libraries.
  std::string WindowsDir() const;
  std::string SystemDir() const;
  // $TMPDIR as set, else "/tmp/".
  std::string TempDir() const;
  // $XDG_DOCUMENTS_DIR, else ~/Documents, else the home folder itself (as xdg-user-dir does);
  // raises "Could not find MyDocuments folder location." when none of them is a folder.
  std::string MyDocumentsDir() const;

private:
  std::int32_t FFileFlags = 0, FFileOS = 0, FFileType = 0;
  TDateTime FFileCreation{};
};
