/*
 * Recognises the log prefix with two patterns that must change together: "[2024-01-02
 * 03:04:05.678][5] up" is stripped to "up" and has level 5. Both are anchored, so a prefix further
 * along a line is ignored.
 */
#include "HostProcess.h"

#include <regex>

namespace kwtest {

std::string StripLogPrefix(const std::string& line) {
  static const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[-?\d+\] )");
  std::smatch m;
  if (std::regex_search(line, m, prefix)) return line.substr(static_cast<std::size_t>(m.length(0)));
  return line;
}

int LogLevelOf(const std::string& line) {
  static const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[(-?\d+)\] )");
  std::smatch m;
  return std::regex_search(line, m, prefix) ? std::stoi(m[1].str()) : -999;
}

}  // namespace kwtest
