// How deep an unknown member of the configuration file may nest, through the real binary.
#include <gtest/gtest.h>

#include <csignal>

#include "HostProcess.h"

namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ConfigDepth, DeeplyNestedUnknownMembersAreSkipped) {
  for (const int depth : {33, 1000}) {
    kwtest::THostProcess host;
    const std::string url = "http://127.0.0.1:" + std::to_string(kwtest::FreeTcpPort()) + "/kw/";
    host.WriteJson("{\"url\": \"" + url + "\", \"unknown\": {\"a\": " + Nested(depth - 2) + "}}");
    host.Start();
    EXPECT_TRUE(host.WaitForLine(kwtest::Equals("AuthServer started at: " + url + "auth")))
        << depth << "\n" << host.Stdout() << host.Stderr();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitForExit(), 0) << depth;
  }
  // The bound stays: a hostile file is refused, not followed into the stack.
  kwtest::THostProcess host;
  host.WriteJson("{\"unknown\": " + Nested(100000) + "}");
  host.Start();
  EXPECT_EQ(host.WaitForExit(), 1) << host.Stdout() << host.Stderr();
  EXPECT_NE(host.Stderr().find("too deep"), std::string::npos) << host.Stderr();
}
