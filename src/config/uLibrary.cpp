#include "config/uLibrary.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <vector>

#include "common/Common.Ascii.h"

namespace {

std::mutex exePathLock;
std::string exePath;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string MapKey(std::string_view section, std::string_view key) {
  std::string out = AsciiLower(Trim(section));
  out += '\n';
  out += AsciiLower(Trim(key));
  return out;
}

bool ParseDigits(std::string_view digits, int base, std::int32_t& value) {
  // from_chars takes a leading minus sign, which is no digit.
  if (digits.empty() || digits.front() == '-') return false;
  std::int64_t result = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, result, base);
  if (ec != std::errc() || ptr != end) return false;
  if (result > INT32_MAX) return false;
  value = static_cast<std::int32_t>(result);
  return true;
}

}  // namespace

void SetExePath(std::string path) {
  std::lock_guard<std::mutex> lock(exePathLock);
  exePath = std::move(path);
}

std::string ExePath() {
  std::lock_guard<std::mutex> lock(exePathLock);
  return exePath;
}

std::string ExeFolder() {
  const std::string path = ExePath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ChangeFileExt(const std::string& fileName, const std::string& ext) {
  const auto slash = fileName.rfind('/');
  const auto dot = fileName.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? fileName.substr(0, dot) : fileName) + ext;
}

bool TryStrToInt(std::string_view text, std::int32_t& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return ParseDigits(text.substr(2), 16, value);
  if (!text.empty() && text[0] == '$') return ParseDigits(text.substr(1), 16, value);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  std::int64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, 10);
  if (ec != std::errc() || ptr != end) return false;
  const std::int64_t result = negative ? -magnitude : magnitude;
  if (result < INT32_MIN || result > INT32_MAX) return false;
  value = static_cast<std::int32_t>(result);
  return true;
}

std::int32_t StrToInt(std::string_view text) {
  std::int32_t value = 0;
  if (!TryStrToInt(text, value))
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
  std::int32_t value = 0;
  return TryStrToInt(text, value) ? value : fallback;
}

// inih, as Debian builds it, reads lines of at most 200 bytes, strips " ;" inline comments,
// splits at ":" as well as "=" and joins indented lines onto the previous value. Settings files
// follow simpler rules (a value keeps its ";" and ":", every line stands alone, values reach
// 2047 characters), so the feeder below trims each line's leading blanks and hands inih a
// numbered stand-in for every entry it would mangle; the handler reads those entries itself.
struct TIniFileParser {
  TIniFile& ini;
  std::string_view text;
  std::size_t pos = 0;
  std::vector<std::string_view> entries;
  std::string standIn;

  static constexpr char kStandInMark = '\x01';

  static char* Read(char* str, int num, void* stream) {
    auto& self = *static_cast<TIniFileParser*>(stream);
    if (self.pos >= self.text.size() || num < 8) return nullptr;
    const auto nl = self.text.find('\n', self.pos);
    const auto next = nl == std::string_view::npos ? self.text.size() : nl + 1;
    std::string_view line = self.text.substr(self.pos, next - self.pos);
    self.pos = next;
    line = Trim(line);

    const std::size_t room = static_cast<std::size_t>(num) - 2;  // newline and terminator
    std::string_view out = line;
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      out = line.substr(0, std::min(line.size(), room));
    } else if (line[0] == '[') {
      if (line.size() > room) {  // an absurdly long section name: keep what fits
        self.standIn = std::string(line.substr(0, room - 1)) + "]";
        out = self.standIn;
      }
    } else if (line.size() > room || line.find_first_of(";:") != std::string_view::npos) {
      self.standIn = kStandInMark + std::to_string(self.entries.size()) + "=";
      self.entries.push_back(line);
      out = self.standIn;
    }
    std::memcpy(str, out.data(), out.size());
    str[out.size()] = '\n';
    str[out.size() + 1] = '\0';
    return str;
  }

  static int Handle(void* user, const char* section, const char* name, const char* value) {
    auto& self = *static_cast<TIniFileParser*>(user);
    std::string_view key = name;
    std::string_view val = value;
    if (!key.empty() && key[0] == kStandInMark) {
      std::size_t index = 0;
      std::from_chars(key.data() + 1, key.data() + key.size(), index);
      if (index >= self.entries.size()) return 1;
      const std::string_view entry = self.entries[index];
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) return 1;  // not an entry at all
      key = entry.substr(0, eq);
      val = entry.substr(eq + 1);
    }
    self.ini.Add(section, key, val);
    return 1;
  }
};

namespace {

// Plain system calls: a reader is made on every service call, and a stream costs more.
bool ReadFileBytes(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return n == 0;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {
  std::string text;
  if (!ReadFileBytes(FFileName, text)) return;  // missing or unreadable: every read gives its default
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  TIniFileParser parser{*this, body, 0, {}, {}};
  // Bad lines are skipped, as they are by the system's own INI reader.
  ini_parse_stream(&TIniFileParser::Read, &parser, &TIniFileParser::Handle, &parser);
}

void TIniFile::Add(std::string_view section, std::string_view key, std::string_view value) {
  key = Trim(key);
  if (key.empty()) return;
  value = Trim(value);
  // Quotes around a whole value are dropped, as the system's INI reader does, so a value can
  // keep blanks at its ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (value.size() > MaxValueLength) {
    value = value.substr(0, MaxValueLength);
    // Do not leave half a UTF-8 character at the cut.
    std::size_t keep = value.size();
    std::size_t back = 0;
    while (back < 4 && keep > back && (static_cast<unsigned char>(value[keep - 1 - back]) & 0xC0) == 0x80) ++back;
    if (keep > back) {
      const auto lead = static_cast<unsigned char>(value[keep - 1 - back]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > back + 1) keep -= back + 1;
    }
    value = value.substr(0, keep);
  }
  FValues.emplace(MapKey(section, key), std::string(value));  // the first occurrence wins
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& fallback) const {
  const auto it = FValues.find(MapKey(section, key));
  return it == FValues.end() ? fallback : it->second;
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t fallback) const {
  return StrToIntDef(ReadString(section, key, std::string()), fallback);
}
