// How many I/O threads a listener runs: one per core the process may use, but no more than the
// CPU time its cgroup allows. A container limited to 2 CPUs still sees every core in its
// affinity mask, and threads beyond the quota only take turns being throttled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// CPU time a cgroup grants per period, both in microseconds.
struct TCpuQuota {
  std::uint64_t Quota = 0;
  std::uint64_t Period = 0;
  double Cpus() const { return static_cast<double>(Quota) / static_cast<double>(Period); }
  // Whole CPUs that cover the quota, at least 1: 1.5 needs 2.
  unsigned CpusRoundedUp() const;
};

// A cgroup hierarchy that holds the process's cpu controller: the process's own group folder
// and the mount point the hierarchy is reached through.
struct TCpuCgroup {
  std::string Folder;
  std::string MountPoint;
  bool V2 = false;
};

// The process's cpu cgroups, from /proc/self/cgroup and /proc/self/mountinfo: the cgroup2
// hierarchy and the v1 hierarchy with the cpu controller, where mounted. Every path is taken
// below ARoot, which is empty but for tests.
std::vector<TCpuCgroup> OwnCpuCgroups(const std::string& ARoot = "");

// The smallest quota of the group and of every group above it up to the mount point (a
// parent's limit binds its children). None for "max", -1, or files that cannot be read.
std::optional<TCpuQuota> CgroupCpuQuota(const TCpuCgroup& AGroup);

// The smallest quota of all the process's cpu cgroups.
std::optional<TCpuQuota> OwnCgroupCpuQuota(const std::string& ARoot = "");

struct TIoThreads {
  unsigned Count = 1;
  std::string Reason;  // for the start-up log, e.g. "CPU quota 2.0 of 15 cores"
};

// ASetting when it is above 0; otherwise ACores, capped by the quota rounded up; at least 1.
TIoThreads ChooseIoThreads(unsigned ASetting, unsigned ACores, const std::optional<TCpuQuota>& AQuota);

// The choice for this process: its affinity mask and its cgroup's quota.
TIoThreads ProcessIoThreads(unsigned ASetting);
