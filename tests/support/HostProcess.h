// Runs the real KestrelwickHost binary the way a service manager would: a private copy in a
// fresh temporary folder (with its own KestrelwickHost.ini / KestrelwickHost.json), a clean
// environment without a display, standard output and error captured line by line.
//
//   kwtest::THostProcess host;
//   host.WriteIni("[Settings]\nmemoLogLevel=5\n");
//   host.WriteJson(R"({"url":"http://localhost:)" + std::to_string(kwtest::FreeTcpPort()) + R"(/t"})");
//   host.Start();
//   ASSERT_TRUE(host.WaitForLine(kwtest::Contains("ApiServer ")));
//   host.Signal(SIGINT);
//   EXPECT_EQ(host.WaitForExit(), 0);
//   auto lines = host.Lines();   // stdout, "[yyyy-mm-dd HH:nn:ss.zzz][L] " prefixes removed
//
// Waits take a generous limit only so that a hung binary fails the test instead of hanging it;
// no test should depend on how fast anything is.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef KW_HOST_BINARY
#error "KW_HOST_BINARY must name the KestrelwickHost executable"
#endif

namespace kwtest {

using LinePredicate = std::function<bool(const std::string&)>;

inline LinePredicate Equals(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line == text; };
}
inline LinePredicate Contains(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line.find(text) != std::string::npos; };
}
inline LinePredicate StartsWith(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line.rfind(text, 0) == 0; };
}

// Removes the log appender's "[yyyy-mm-dd HH:nn:ss.zzz][L] " prefix; other lines are returned
// unchanged.
std::string StripLogPrefix(const std::string& line);

// The level of a prefixed log line; -999 for a line without the prefix.
int LogLevelOf(const std::string& line);

// A free TCP port (the kernel's pick for port 0), for a configuration URL. The probe socket
// stays bound, not listening, until this process ends: with SO_REUSEADDR on both sides the
// program under test can still bind and listen on it, while the kernel hands the port to no
// other test running side by side. It holds every address: a client of another test bound to
// 127.0.0.2 could otherwise be given the port, and the program's bind to all of them fail.
inline int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  return ntohs(addr.sin_port);
}

// Held by a test that must run on a fixed port (the default base URL's 2004): test processes
// running side by side take turns instead of failing on a taken port.
class TPortLock {
public:
  explicit TPortLock(int port) {
    const std::string path = "/tmp/kw_port_" + std::to_string(port) + ".lock";
    FFd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (FFd >= 0) flock(FFd, LOCK_EX);
  }
  ~TPortLock() {
    if (FFd >= 0) close(FFd);  // closing releases the lock
  }
  TPortLock(const TPortLock&) = delete;
  TPortLock& operator=(const TPortLock&) = delete;

private:
  int FFd = -1;
};

class THostProcess {
public:
  static constexpr std::chrono::seconds kDefaultLimit{60};
  static constexpr const char* kExeName = "KestrelwickHost";

  THostProcess() {
    char tmpl[] = "/tmp/kw_host_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FFolder = tmpl;
    std::filesystem::copy_file(KW_HOST_BINARY, ExePath());
    std::filesystem::permissions(ExePath(), std::filesystem::perms::owner_all);
  }
  ~THostProcess() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      int status = 0;
      waitpid(FPid, &status, 0);
    }
    JoinReaders();
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  THostProcess(const THostProcess&) = delete;
  THostProcess& operator=(const THostProcess&) = delete;

  // The temporary folder (no trailing "/") and the copied executable in it.
  const std::filesystem::path& Folder() const { return FFolder; }
  std::string ExePath() const { return (FFolder / kExeName).string(); }

  // Writes a file in the folder (name relative to it); returns its full path.
  std::string WriteFile(const std::string& name, const std::string& bytes) const {
    const auto path = FFolder / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::string WriteIni(const std::string& text) const { return WriteFile(std::string(kExeName) + ".ini", text); }
  std::string WriteJson(const std::string& text) const { return WriteFile(std::string(kExeName) + ".json", text); }

  // Environment entries added to the clean environment (PATH, HOME, LANG, sanitizer options).
  void SetEnv(const std::string& name, const std::string& value) { FExtraEnv[name] = value; }

  // Starts the copy without the capabilities that let root read and search any file, so that
  // file permissions hold for it as for an ordinary user. Check ReadsAnyFile() after Start: a
  // process that may not drop them keeps them.
  void WithoutFileAccessOverride() { FWithoutFileOverride = true; }

  // Whether the running process passes every file permission check.
  bool ReadsAnyFile() const {
    std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("CapEff:", 0) == 0) {
        const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
        return (caps & ((1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH))) != 0;
      }
    return true;
  }

  // Starts the copy as a member of the cgroup whose folder is given (its cgroup.procs file).
  void InCgroup(const std::filesystem::path& AFolder) { FCgroupProcs = (AFolder / "cgroup.procs").string(); }

  // Starts the copy with the given working directory (default: the temporary folder).
  void Start(const std::filesystem::path& workingDir = {}) {
    if (FPid > 0) throw std::logic_error("already started");
    const std::string cwd = workingDir.empty() ? FFolder.string() : workingDir.string();
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> env = CleanEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = ExePath();

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, STDIN_FILENO);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      if (!FCgroupProcs.empty() && !JoinCgroup(FCgroupProcs.c_str())) _exit(125);
      if (FWithoutFileOverride)
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      execve(exe.c_str(), argv, envp.data());
      _exit(127);
    }
    FPid = pid;
    close(out[1]);
    close(err[1]);
    FReaders.emplace_back([this, fd = out[0]] { ReadAll(fd, FStdout); });
    FReaders.emplace_back([this, fd = err[0]] { ReadAll(fd, FStderr); });
  }

  // Waits for the first standard-output line at or after index `from` whose text (prefix
  // stripped) satisfies pred; its index, or nullopt when the process ended or the limit passed.
  std::optional<std::size_t> WaitForLineIndex(const LinePredicate& pred, std::size_t from = 0,
                                              std::chrono::seconds limit = kDefaultLimit) {
    std::unique_lock<std::mutex> lock(FLock);
    std::size_t checked = from;
    const bool found = FChanged.wait_for(lock, limit, [&] {
      for (; checked < FStdout.size(); ++checked)
        if (pred(StripLogPrefix(FStdout[checked]))) return true;
      return FStdoutClosed;
    }) && checked < FStdout.size();
    return found ? std::optional<std::size_t>(checked) : std::nullopt;
  }
  bool WaitForLine(const LinePredicate& pred, std::chrono::seconds limit = kDefaultLimit) {
    return WaitForLineIndex(pred, 0, limit).has_value();
  }
  // Lines of standard output so far; pass it as `from` to wait for a line still to come.
  std::size_t LineCount() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FStdout.size();
  }

  // The process id while it runs.
  pid_t Pid() const { return FPid; }

  void Signal(int sig) const {
    if (FPid > 0) kill(FPid, sig);
  }

  // The exit status (128 + signal number when a signal ended it), or -1 when the process is
  // still running at the limit. Waits for all output to be read.
  int WaitForExit(std::chrono::seconds limit = kDefaultLimit) {
    if (FPid <= 0) return FExitStatus;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(FPid, &status, WNOHANG);
      if (r == FPid) break;
      if (r < 0) return -1;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FPid = -1;
    FExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    JoinReaders();
    return FExitStatus;
  }

  // Standard output as written, and with the log prefixes removed.
  std::vector<std::string> RawLines() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FStdout;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = RawLines();
    for (auto& l : lines) l = StripLogPrefix(l);
    return lines;
  }
  std::vector<std::string> ErrLines() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FStderr;
  }
  std::string Stderr() const {
    std::string all;
    for (const auto& l : ErrLines()) all += l + "\n";
    return all;
  }
  std::string Stdout() const {
    std::string all;
    for (const auto& l : RawLines()) all += l + "\n";
    return all;
  }

private:
  std::vector<std::string> CleanEnvironment() const {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env[name] = v;
    if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [k, v] : FExtraEnv) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // Between fork and exec: no allocation, only system calls.
  static bool JoinCgroup(const char* AProcs) {
    char digits[24];
    char* p = digits + sizeof digits;
    for (pid_t pid = getpid(); pid > 0; pid /= 10) *--p = static_cast<char>('0' + pid % 10);
    const int fd = open(AProcs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto length = static_cast<std::size_t>(digits + sizeof digits - p);
    const bool written = write(fd, p, length) == static_cast<ssize_t>(length);
    close(fd);
    return written;
  }

  void ReadAll(int fd, std::vector<std::string>& lines) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard<std::mutex> lock(FLock);
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      FChanged.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(FLock);
    if (!pending.empty()) lines.push_back(pending);
    if (&lines == &FStdout) FStdoutClosed = true;
    FChanged.notify_all();
  }

  void JoinReaders() {
    for (auto& t : FReaders)
      if (t.joinable()) t.join();
    FReaders.clear();
  }

  std::filesystem::path FFolder;
  std::map<std::string, std::string> FExtraEnv;
  bool FWithoutFileOverride = false;
  std::string FCgroupProcs;
  pid_t FPid = -1;
  int FExitStatus = -1;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FStdout, FStderr;
  bool FStdoutClosed = false;
  std::vector<std::thread> FReaders;
};

}  // namespace kwtest
