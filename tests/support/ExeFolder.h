// A fresh folder under /tmp that the program takes for its own executable's, so that the
// settings files it reads beside the executable are the test's; removed after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/uLibrary.h"

namespace kwtest {

class TExeFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kw_exe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    exe = (folder / "KestrelwickHost").string();
    SetExePath(exe);
  }
  void TearDown() override {
    SetExePath({});
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path folder;
  std::string exe;  // the executable's path; nothing is there
};

}  // namespace kwtest
