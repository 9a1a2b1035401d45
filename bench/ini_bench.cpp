// Cost of one use of the settings file: every service call opens it afresh to apply the
// database section. The reference is reading the same file's bytes into memory, the least any
// fresh reader has to pay.
#include <benchmark/benchmark.h>

#include "BenchReporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config/Common.Config.h"
#include "config/uLibrary.h"

namespace {

// A settings file of the size a deployment has.
const std::string kIniText =
    "; KestrelwickHost settings\r\n"
    "[Settings]\r\n"
    "memoLogLevel=3\r\n"
    "FileLogLevel=4\r\n"
    "LogFileNum=5\r\n"
    "webClientVersion=2.4.17\r\n"
    "\r\n"
    "[Database]\r\n"
    "Server=127.0.0.1:3306\r\n"
    "Database=Zolva\r\n"
    "Username=tarn_web\r\n"
    "Password=s3cr3t;with:odd=chars\r\n";

// Owns the temporary directory for the whole run: the constructor fills it and the destructor
// deletes it with everything inside. It must outlive each benchmark that reads the file.
struct TFolder {
  TFolder() {
    char tmpl[] = "/tmp/kw_inibench_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can read it.
    std::ofstream(path / "KestrelwickHost.ini", std::ios::binary) << kIniText;
    SetExePath((path / "KestrelwickHost").string());
  }
  ~TFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The local static is built once, on first use, even when eight benchmark threads arrive together,
// and is destroyed after main returns.
TFolder& Folder() {
  static TFolder folder;
  return folder;
}

void BM_LoadDatabaseSettings(benchmark::State& state) {
  // Called only for its side effect: the file and the executable path must be in place before
  // settings are loaded by bare file name.
  Folder();
  {
    // A file not found costs almost nothing and would look fast.
    TDbConnectionParams uc{"localhost", "Zolva", "root", "x"};
    LoadDatabaseSettings(uc, "KestrelwickHost.ini");
    // Both values differ from the starting "localhost" and "x", so a load that changes nothing is
    // caught. The password's ';', ':' and '=' also show that the value was not cut at one of them.
    if (uc.Server != "127.0.0.1:3306" || uc.Password != "s3cr3t;with:odd=chars") {
      state.SkipWithError("the settings file was not applied");
      return;
    }
  }
  for (auto _ : state) {
    // Made anew in each pass, so every load starts from the same values; building it is part of
    // the measured time.
    TDbConnectionParams uc{"localhost", "Zolva", "root", "x"};
    LoadDatabaseSettings(uc, "KestrelwickHost.ini");
    benchmark::DoNotOptimize(uc);
  }
}
BENCHMARK(BM_LoadDatabaseSettings);
BENCHMARK(BM_LoadDatabaseSettings)->Threads(8)->UseRealTime();

void BM_ReadWebClientVersion(benchmark::State& state) {
  const std::string path = (Folder().path / "KestrelwickHost.ini").string();
  if (TIniFile(path).ReadString("Settings", "webClientVersion", "") != "2.4.17") {
    state.SkipWithError("the settings file was not read");
    return;
  }
  // The TIniFile is constructed inside the loop, so its cost is counted with that of the lookup.
  for (auto _ : state) benchmark::DoNotOptimize(TIniFile(path).ReadString("Settings", "webClientVersion", ""));
}
BENCHMARK(BM_ReadWebClientVersion);

void BM_ReferenceReadFileBytes(benchmark::State& state) {
  const std::string path = (Folder().path / "KestrelwickHost.ini").string();
  for (auto _ : state) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[8192];
    // A failed open skips the loop and leaves the text empty, which the size check below reports.
    // The file is far smaller than the buffer, so normally one read takes it all and a second
    // returns 0 at its end.
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
    if (text.size() != kIniText.size()) {
      state.SkipWithError("the settings file was not read");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReferenceReadFileBytes);

}  // namespace

int main(int argc, char** argv) {
  TRecordingReporter reporter(TBenchClock::Real);
  reporter.Run(argc, argv);
  const auto at = [&](const char* name) { return reporter.At(name); };
  // This name matches the single-threaded run only; the run with eight threads is recorded under a
  // longer name.
  const double load = at("BM_LoadDatabaseSettings");
  const double reference = at("BM_ReferenceReadFileBytes");
  std::printf("\nsettings file: %zu bytes, 2 sections, 8 keys\n", kIniText.size());
  // At gives 0 for a benchmark that was filtered out or failed, so its line is dropped and the
  // division below never meets a zero.
  if (load > 0) std::printf("database section applied: %8.0f ns per use\n", load);
  if (load > 0 && reference > 0)
    std::printf("apply database section / read the file's bytes: %.2f\n", load / reference);
  benchmark::Shutdown();
  return 0;
}
