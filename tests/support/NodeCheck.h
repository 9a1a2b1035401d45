// Runs one of the Node.js checkers in tests/browser on a JSON text written to a file, with the
// packages scripts/setup installs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kwtest {

// "" when the checker accepts the input, else what it said; skipped when node or its packages
// are missing (exit 77, or no node at all).
inline std::string RunNodeCheck(const std::string& script, const std::string& input, bool& skipped) {
  const std::string file = ::testing::TempDir() + "kw_node_check_" + std::to_string(::getpid()) + ".json";
  std::ofstream(file, std::ios::binary) << input;
  const std::string src = KW_SOURCE_DIR;
  const std::string command = "NODE_PATH='" + src + "/.local/node/node_modules' node '" + src + "/tests/browser/" +
                              script + "' '" + file + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  std::remove(file.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  skipped = code == 77 || code == 127;
  return code == 0 ? std::string() : out.empty() ? "checker failed" : out;
}

}  // namespace kwtest
