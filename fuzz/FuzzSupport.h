// Shared by the fuzz targets: a scratch folder of the process for the files a reader opens.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace Fuzz {

// Created once, in memory when /dev/shm exists: targets rewrite a file for every input.
inline const std::string& ScratchFolder() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const std::string& folder = *[] {
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/kw_fuzz_XXXXXX");
    if (!mkdtemp(pattern.data())) std::abort();
    return new std::string(pattern + "/");
  }();
  static const bool removedAtExit = [] { return std::atexit([] { std::filesystem::remove_all(folder); }) == 0; }();
  (void)removedAtExit;
  return folder;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken property as a crash, with the input saved by libFuzzer.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace Fuzz
