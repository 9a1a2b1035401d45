// Reading the process's cgroup CPU quota from a made-up /proc and cgroup tree, and the I/O
// thread count chosen from it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "http/Http.IoThreads.h"

namespace {

namespace fs = std::filesystem;

// These tests check quota discovery and thread selection separately. The discovery tests write
// proc and cgroup files below a temporary folder and pass that folder as the root to
// OwnCgroupCpuQuota or OwnCpuCgroups, so the machine's own cgroups play no part. All files must be
// written before the call that reads them. The selection test touches no files: it hands quota
// values straight to ChooseIoThreads.
class TFakeRoot {
public:
  TFakeRoot() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kw_cgroup_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FRoot = tmpl;
  }
  ~TFakeRoot() {
    // With an error code remove_all reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(FRoot, ec);
  }
  void Write(const std::string& APath, const std::string& AText) const {
    // Plain string joining is needed: APath starts with a slash, and joining it with the path
    // operator / would discard FRoot and point at the real file system.
    const fs::path path = FRoot + APath;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << AText;
  }
  const std::string& Path() const { return FRoot; }

private:
  std::string FRoot;
};

constexpr const char* kV2Mount = "42 32 0:39 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The second line is a decoy: "cpuset" begins with "cpu", so a reader matching controller names by
// prefix could pick the wrong mount.
constexpr const char* kV1CpuMount =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

struct TQuotaCase {
  const char* name;
  std::string cgroup, mountinfo;
  std::map<std::string, std::string> files;  // path below the root -> content
  // Quota divided by period, so "150000 100000" is expected as 1.5.
  std::optional<double> cpus;                // nullopt: no quota
};

TEST(CgroupCpuQuota, ReadsV1AndV2FilesUpTheTree) {
  const std::string v2Group = "/sys/fs/cgroup/kubepods/pod1/c1";
  const std::string v1Group = "/sys/fs/cgroup/cpu,cpuacct/docker/abc";
  // Where several levels or hierarchies set a quota, the smallest counts: a child with "max" under
  // a parent of 100000/100000 gives 1.0, and 4.0 from v2 beside 3.0 from v1 gives 3.0. The \040 in
  // one mount line is mountinfo's escape for a space, so that case's files lie under "cpu x".
  // Writing "cpu.max/x" turns cpu.max into a folder, which cannot be read as a quota file.
  const TQuotaCase cases[] = {
      {"v2 two CPUs", "0::/kubepods/pod1/c1\n", kV2Mount, {{v2Group + "/cpu.max", "200000 100000\n"}}, 2.0},
      {"v2 max is none", "0::/kubepods/pod1/c1\n", kV2Mount, {{v2Group + "/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 fraction", "0::/kubepods/pod1/c1\n", kV2Mount, {{v2Group + "/cpu.max", "150000 100000\n"}}, 1.5},
      {"v2 parent binds the child",
       "0::/kubepods/pod1/c1\n",
       kV2Mount,
       {{v2Group + "/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/kubepods/cpu.max", "100000 100000\n"}},
       1.0},
      {"v2 the smallest on the way up",
       "0::/kubepods/pod1/c1\n",
       kV2Mount,
       {{v2Group + "/cpu.max", "150000 100000\n"}, {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "300000 100000\n"}},
       1.5},
      {"v2 group at the root", "0::/\n", kV2Mount, {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}}, 0.5},
      {"v1 two CPUs",
       "12:pids:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n",
       kV1CpuMount,
       {{v1Group + "/cpu.cfs_quota_us", "200000\n"}, {v1Group + "/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 -1 is none",
       "4:cpu,cpuacct:/docker/abc\n",
       kV1CpuMount,
       {{v1Group + "/cpu.cfs_quota_us", "-1\n"}, {v1Group + "/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 mount rooted at the container's group",
       "4:cpu,cpuacct:/docker/abc\n",
       "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2.5},
      {"v1 cpuset is not cpu",
       "3:cpuset:/docker/abc\n",
       kV1CpuMount,
       {{"/sys/fs/cgroup/cpuset/docker/abc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/docker/abc/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 and v2 side by side: the smaller",
       "1:cpu:/g\n0::/g\n",
       std::string(kV2Mount) + "33 32 0:30 / /sys/fs/cgroup/cpu\\040x rw - cgroup cgroup rw,cpu\n",
       {{"/sys/fs/cgroup/g/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/cpu x/g/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu x/g/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"no cgroup files", "", "", {}, std::nullopt},
      {"unreadable quota files", "0::/kubepods/pod1/c1\n", kV2Mount, {{v2Group + "/cpu.max/x", ""}}, std::nullopt},
      {"garbage in the files", "0::/kubepods/pod1/c1\n", kV2Mount, {{v2Group + "/cpu.max", "lots 100000\n"}},
       std::nullopt},
      {"v1 without a period", "4:cpu,cpuacct:/docker/abc\n", kV1CpuMount, {{v1Group + "/cpu.cfs_quota_us", "200000\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's files from supplying a quota to the next.
    TFakeRoot root;
    // Empty text means the file is not created at all, so "no cgroup files" covers absent files
    // and not empty ones.
    if (!c.cgroup.empty()) root.Write("/proc/self/cgroup", c.cgroup);
    if (!c.mountinfo.empty()) root.Write("/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) root.Write(path, text);
    const auto quota = OwnCgroupCpuQuota(root.Path());
    // This must be an ASSERT: it guarantees that c.cpus holds a value when it is dereferenced
    // below. A mismatch also ends the test, leaving the later cases unrun.
    ASSERT_EQ(quota.has_value(), c.cpus.has_value());
    if (quota) {
      EXPECT_DOUBLE_EQ(quota->Cpus(), *c.cpus);
    }
  }
}

TEST(CgroupCpuQuota, FindsTheGroupFolders) {
  TFakeRoot root;
  // The v1 group comes first here and in mountinfo, and the checks by index below expect it first
  // in the result too.
  root.Write("/proc/self/cgroup", "4:cpu,cpuacct:/a/b\n0::/c/d\n");
  root.Write("/proc/self/mountinfo", std::string(kV1CpuMount) + kV2Mount);
  const auto groups = OwnCpuCgroups(root.Path());
  // Stops the test before groups[0] and groups[1] could be read out of range.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Folder, root.Path() + "/sys/fs/cgroup/cpu,cpuacct/a/b");
  EXPECT_EQ(groups[0].MountPoint, root.Path() + "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_FALSE(groups[0].V2);
  EXPECT_EQ(groups[1].Folder, root.Path() + "/sys/fs/cgroup/c/d");
  EXPECT_TRUE(groups[1].V2);
}

// A fractional quota rounds up: 200001/100000 gives 3 threads, although the reason prints it as
// 2.0, and 0.25 gives 1. A quota of 8.0 on 4 cores stays at 4, and zero cores still yield one
// thread. A nonzero setting wins over both, as 3 does against a quota of one CPU.
TEST(IoThreads, CoresCappedByTheQuotaRoundedUp) {
  struct TCase {
    unsigned setting, cores;
    std::optional<TCpuQuota> quota;
    unsigned count;
    const char* reason;
  } cases[] = {
      {0, 15, std::nullopt, 15, "15 cores, no CPU quota"},
      {0, 15, TCpuQuota{200000, 100000}, 2, "CPU quota 2.0 of 15 cores"},
      {0, 15, TCpuQuota{150000, 100000}, 2, "CPU quota 1.5 of 15 cores"},
      {0, 15, TCpuQuota{200001, 100000}, 3, "CPU quota 2.0 of 15 cores"},
      {0, 15, TCpuQuota{25000, 100000}, 1, "CPU quota 0.25 of 15 cores"},
      {0, 4, TCpuQuota{800000, 100000}, 4, "4 cores within a CPU quota of 8.0"},
      {0, 1, std::nullopt, 1, "1 core, no CPU quota"},
      {0, 0, std::nullopt, 1, "1 core, no CPU quota"},
      {3, 15, TCpuQuota{100000, 100000}, 3, "set by IoThreads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const TIoThreads chosen = ChooseIoThreads(c.setting, c.cores, c.quota);
    EXPECT_EQ(chosen.Count, c.count);
    // The wording is compared exactly, including the singular "1 core", so a change to the reason
    // text must be made here as well.
    EXPECT_EQ(chosen.Reason, c.reason);
  }
}

}  // namespace
