// The real binary started inside a cgroup whose CPU quota is 2 CPUs runs 2 I/O threads. Needs
// root and a cpu controller (cgroup v1, or cgroup2 with cpu available); skipped elsewhere.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "HostProcess.h"
#include "HttpClient.h"
#include "http/Http.IoThreads.h"

namespace {

namespace fs = std::filesystem;

bool WriteText(const fs::path& APath, const std::string& AText) {
  std::ofstream out(APath);
  out << AText;
  out.flush();
  return static_cast<bool>(out);
}

std::string ReadText(const fs::path& APath) {
  std::ifstream in(APath);
  std::string text;
  std::getline(in, text);
  return text;
}

// A cgroup of its own at the top of the cpu hierarchy with a quota of 2 CPUs, removed again
// once the processes in it have ended.
class TQuotaGroup {
public:
  TQuotaGroup() {
    if (geteuid() != 0) {
      FWhy = "making a cgroup needs root";
      return;
    }
    const std::string name = "kw-quota-test-" + std::to_string(getpid());
    for (const auto& group : OwnCpuCgroups()) {
      const fs::path top = group.MountPoint;
      if (group.V2) {
        // The cpu controller must be handed down from the top group.
        if (ReadText(top / "cgroup.controllers").find("cpu") == std::string::npos) continue;
        if (!WriteText(top / "cgroup.subtree_control", "+cpu")) continue;
        if (!Make(top / name) || !WriteText(FFolder / "cpu.max", "200000 100000")) continue;
      } else {
        if (!Make(top / name) || !WriteText(FFolder / "cpu.cfs_period_us", "100000") ||
            !WriteText(FFolder / "cpu.cfs_quota_us", "200000"))
          continue;
      }
      return;
    }
    if (FFolder.empty()) FWhy = "no cpu cgroup controller this process may use";
  }
  ~TQuotaGroup() { Remove(); }
  TQuotaGroup(const TQuotaGroup&) = delete;
  TQuotaGroup& operator=(const TQuotaGroup&) = delete;

  const fs::path& Folder() const { return FFolder; }
  const std::string& WhyNot() const { return FWhy; }

private:
  bool Make(const fs::path& AFolder) {
    std::error_code ec;
    if (!fs::create_directory(AFolder, ec)) return false;
    FFolder = AFolder;
    return true;
  }
  void Remove() {
    if (FFolder.empty()) return;
    // A cgroup folder goes with rmdir once it holds no process; its files cannot be removed.
    ::rmdir(FFolder.c_str());
    FFolder.clear();
  }

  fs::path FFolder;
  std::string FWhy;
};

unsigned ThreadsNamed(pid_t APid, const std::string& AName) {
  unsigned count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(APid) + "/task", ec))
    if (ReadText(task.path() / "comm") == AName) ++count;
  return count;
}

unsigned AffinityCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
}

TEST(CpuQuota, ServerInATwoCpuGroupRunsTwoIoThreads) {
  TQuotaGroup group;
  if (group.Folder().empty()) GTEST_SKIP() << group.WhyNot();
  const int port = kwtest::FreeTcpPort();
  {
    kwtest::THostProcess host;
    host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/q"})");
    host.InCgroup(group.Folder());
    host.Start();
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("ApiServer "))) << host.Stdout() << host.Stderr();
    const TIoThreads expected = ChooseIoThreads(0, AffinityCores(), TCpuQuota{200000, 100000});
    EXPECT_EQ(expected.Count, 2u);
    EXPECT_TRUE(host.WaitForLine(kwtest::Equals("Port " + std::to_string(port) + " I/O threads: 2: " + expected.Reason),
                                 std::chrono::seconds(1)))
        << host.Stdout();
    EXPECT_EQ(ThreadsNamed(host.Pid(), "http-io"), 2u);
    THttpTestClient client(static_cast<std::uint16_t>(port));
    EXPECT_EQ(client.Request("GET", "/q/auth/openapi/swagger.json").Status, 200);
    host.Signal(SIGINT);
    EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
  }
}

}  // namespace
