// Small helpers shared by the host application: where the executable lives, file-name
// extensions, whole-number conversion and the settings-file reader.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/Common.ErrorKind.h"

// The executable's full path. main resolves /proc/self/exe once and sets it; tests point it at
// a fake executable in a temporary folder.
void SetExePath(std::string path);
std::string ExePath();
// The executable's folder with a trailing "/" (empty when no path is set).
std::string ExeFolder();

// Replaces the extension of the file name (after the last "/") by ext, which starts with ".";
// appends ext when the name has none.
std::string ChangeFileExt(const std::string& fileName, const std::string& ext);

// Raised by StrToInt; the message names the text, e.g. "'abc' is not a valid integer value".
class EConvertError : public ECodedError {
public:
  explicit EConvertError(const std::string& AMessage) : ECodedError(TErrorKind::ConvertError, AMessage) {}
};

// The whole-number rule: "0x"/"0X" (when longer than two characters) or "$" means hexadecimal,
// anything else is decimal with an optional sign. False when the text is not a number or does
// not fit a 32-bit signed integer.
bool TryStrToInt(std::string_view text, std::int32_t& value);
std::int32_t StrToInt(std::string_view text);
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);

// A settings file read once into memory when the reader is made; nothing is cached across
// readers, so every use sees the file as it is now. Section and key names match without regard
// to letter case, the first occurrence of a key wins, blanks around names and values are
// trimmed, quotes around a whole value are dropped, values are cut at 2047 characters, and
// lines starting with ";" or "#" are comments.
// A missing or unreadable file reads as empty.
class TIniFile {
public:
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }
  // The value as written, or fallback when the section or key is missing. A key that is
  // present with an empty value gives "".
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& fallback) const;
  // The value under the whole-number rule, or fallback when missing or not a number.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t fallback) const;

  static constexpr std::size_t MaxValueLength = 2047;

private:
  friend struct TIniFileParser;
  void Add(std::string_view section, std::string_view key, std::string_view value);

  std::string FFileName;
  std::unordered_map<std::string, std::string> FValues;  // "section\nkey" in lower case
};
