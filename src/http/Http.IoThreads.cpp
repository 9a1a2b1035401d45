/*
 * Works out how many I/O threads to run from a setting, the affinity mask and the cgroup's CPU
 * limits. OwnCpuCgroups joins the process's group paths with the mounts that show them,
 * CgroupCpuQuota climbs from each folder to its mount point, and the smallest quota found caps the
 * core count in ChooseIoThreads. A file that is absent or malformed counts as no quota, so trouble
 * here leads to the plain core count and not to an error. Nothing is cached: each look-up reads
 * the files again.
 */
#include "http/Http.IoThreads.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadSmallFile(const std::string& APath) {
  std::ifstream in(APath);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::vector<std::string> Words(const std::string& AText) {
  std::istringstream in(AText);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Compares whole items, so "cpu" is found in "cpuacct,cpu" but not in "cpuset".
bool ListHas(std::string_view AList, std::string_view AItem) {
  while (!AList.empty()) {
    const auto comma = AList.find(',');
    if (AList.substr(0, comma) == AItem) return true;
    if (comma == std::string_view::npos) break;
    AList.remove_prefix(comma + 1);
  }
  return false;
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string UnescapeMountPath(std::string_view AText) {
  std::string out;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    // An escape needs three characters after the backslash, all of them octal: "\040" becomes a
    // space, while "\04x" is copied unchanged. The index moves on by 3 here and by 1 more in the
    // loop header.
    if (AText[i] == '\\' && i + 3 < AText.size()) {
      int value = 0;
      const auto digits = AText.substr(i + 1, 3);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += AText[i];
  }
  return out;
}

// A whole token that is a number above 0; "-1" and "max" are not.
std::optional<std::uint64_t> PositiveNumber(std::string_view AText) {
  std::uint64_t value = 0;
  // For an unsigned type from_chars accepts no minus sign, and the test of the end pointer refuses
  // trailing text such as "100x".
  const auto [end, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (ec != std::errc() || end != AText.data() + AText.size() || value == 0) return std::nullopt;
  return value;
}

// Both numbers have to be above 0; a zero period would make Cpus() divide by zero.
std::optional<TCpuQuota> MakeQuota(std::string_view AQuota, std::string_view APeriod) {
  const auto quota = PositiveNumber(AQuota);
  const auto period = PositiveNumber(APeriod);
  if (!quota || !period) return std::nullopt;
  return TCpuQuota{*quota, *period};
}

// cgroup v2: "max 100000" or "200000 100000" in cpu.max.
std::optional<TCpuQuota> ReadV2Quota(const std::string& AFolder) {
  const auto text = ReadSmallFile(AFolder + "/cpu.max");
  if (!text) return std::nullopt;
  const auto words = Words(*text);
  if (words.size() != 2) return std::nullopt;
  return MakeQuota(words[0], words[1]);
}

// cgroup v1: cpu.cfs_quota_us ("-1" for none) over cpu.cfs_period_us.
std::optional<TCpuQuota> ReadV1Quota(const std::string& AFolder) {
  const auto quota = ReadSmallFile(AFolder + "/cpu.cfs_quota_us");
  const auto period = ReadSmallFile(AFolder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto quotaWords = Words(*quota);
  const auto periodWords = Words(*period);
  if (quotaWords.size() != 1 || periodWords.size() != 1) return std::nullopt;
  return MakeQuota(quotaWords[0], periodWords[0]);
}

// Compares CPUs and not raw quotas, because periods can differ: 100000 per 50000 is 2 CPUs and so
// more than 150000 per 100000, which is 1.5. No quota in AQuota leaves ALeast as it was.
void KeepSmaller(std::optional<TCpuQuota>& ALeast, const std::optional<TCpuQuota>& AQuota) {
  if (AQuota && (!ALeast || AQuota->Cpus() < ALeast->Cpus())) ALeast = AQuota;
}

// The folder of the group APath (as /proc/self/cgroup names it) in a mount of the hierarchy
// whose root is AMountRoot.
std::string GroupFolder(const std::string& AMountPoint, const std::string& AMountRoot, const std::string& APath) {
  // With mount root "/box/a" and group "/box/a/web", only "/web" is added to the mount point. The
  // slash in the prefix test keeps "/box/ab" from passing as a child of "/box/a".
  std::string relative;
  if (AMountRoot == "/")
    relative = APath;
  else if (APath == AMountRoot || APath.rfind(AMountRoot + "/", 0) == 0)
    relative = APath.substr(AMountRoot.size());
  // Otherwise the group lies outside what the mount shows (a container given its own group as
  // the mount's root): the mount point is the nearest folder there is.
  std::string folder = AMountPoint + relative;
  while (folder.size() > AMountPoint.size() && folder.back() == '/') folder.pop_back();
  return folder;
}

// Drops one zero at most, so a digit is left after the point: 1.25 stays, 1.50 becomes 1.5.
std::string CpuText(double ACpus) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ACpus);
  std::string out = text;
  if (out.size() > 1 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();  // 2.00 -> 2.0
  return out;
}

}  // namespace

unsigned TCpuQuota::CpusRoundedUp() const {
  // Adding Period - 1 rounds the division up: 150000 per 100000 gives 249999 / 100000 = 2, while
  // an exact 200000 stays at 2. The clamp below keeps the cast to unsigned from cutting off high
  // bits.
  const std::uint64_t whole = Period == 0 ? 1 : (Quota + Period - 1) / Period;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(whole, 1, std::numeric_limits<unsigned>::max()));
}

std::vector<TCpuCgroup> OwnCpuCgroups(const std::string& ARoot) {
  const auto groups = ReadSmallFile(ARoot + "/proc/self/cgroup");
  const auto mounts = ReadSmallFile(ARoot + "/proc/self/mountinfo");
  if (!groups || !mounts) return {};
  // "hierarchy-id:controllers:path"; the cgroup2 hierarchy has id 0 and no controllers listed.
  std::optional<std::string> v2Path, v1Path;
  std::istringstream groupLines(*groups);
  for (std::string line; std::getline(groupLines, line);) {
    const auto first = line.find(':');
    // Only the first two colons separate fields; a later one belongs to the path, which is kept
    // whole.
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty())
      v2Path = path;
    else if (ListHas(controllers, "cpu"))
      v1Path = path;
  }
  // "id parent dev root mount-point options [optional...] - type source super-options"
  std::vector<TCpuCgroup> found;
  bool haveV1 = false, haveV2 = false;
  std::istringstream mountLines(*mounts);
  for (std::string line; std::getline(mountLines, line);) {
    const auto words = Words(line);
    // The number of optional fields varies, so the "-" is searched for from word 6 on, past the
    // fixed fields. The min keeps the starting point inside a line with fewer words.
    const auto dash = std::find(words.begin() + std::min<std::ptrdiff_t>(6, std::ssize(words)), words.end(), "-");
    // The separator, type, source and super-options have to be there, as dash[1] and dash[3] are
    // read next.
    if (words.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::string& options = dash[3];
    // The first fitting mount of each version wins, so the result holds one v2 and one v1 entry at
    // most.
    const bool v2 = type == "cgroup2" && v2Path && !haveV2;
    const bool v1 = type == "cgroup" && v1Path && !haveV1 && ListHas(options, "cpu");
    if (!v1 && !v2) continue;
    const std::string mountPoint = ARoot + UnescapeMountPath(words[4]);
    found.push_back({GroupFolder(mountPoint, UnescapeMountPath(words[3]), v2 ? *v2Path : *v1Path), mountPoint, v2});
    (v2 ? haveV2 : haveV1) = true;
  }
  return found;
}

std::optional<TCpuQuota> CgroupCpuQuota(const TCpuCgroup& AGroup) {
  std::optional<TCpuQuota> least;
  // Reads the group's folder, then cuts off one path component at a time. The length test comes
  // after the read, so the mount point itself is read too: for a/b below it the order is a/b, a,
  // mount point.
  for (std::string folder = AGroup.Folder;;) {
    KeepSmaller(least, AGroup.V2 ? ReadV2Quota(folder) : ReadV1Quota(folder));
    const auto slash = folder.rfind('/');
    if (folder.size() <= AGroup.MountPoint.size() || slash == std::string::npos) break;
    folder.erase(slash);
  }
  return least;
}

std::optional<TCpuQuota> OwnCgroupCpuQuota(const std::string& ARoot) {
  std::optional<TCpuQuota> least;
  for (const auto& group : OwnCpuCgroups(ARoot)) KeepSmaller(least, CgroupCpuQuota(group));
  return least;
}

// With 8 cores and a quota of 1.5 the result is 2 threads, "CPU quota 1.5 of 8 cores". A quota
// that rounds up to the core count or more leaves the cores as they are. Zero cores count as 1.
TIoThreads ChooseIoThreads(unsigned ASetting, unsigned ACores, const std::optional<TCpuQuota>& AQuota) {
  if (ASetting > 0) return {ASetting, "set by IoThreads"};
  const unsigned cores = std::max(1u, ACores);
  const std::string coreText = std::to_string(cores) + (cores == 1 ? " core" : " cores");
  if (!AQuota) return {cores, coreText + ", no CPU quota"};
  const std::string quotaText = CpuText(AQuota->Cpus());
  if (AQuota->CpusRoundedUp() < cores) return {AQuota->CpusRoundedUp(), "CPU quota " + quotaText + " of " + coreText};
  return {cores, coreText + " within a CPU quota of " + quotaText};
}

TIoThreads ProcessIoThreads(unsigned ASetting) {
  if (ASetting > 0) return ChooseIoThreads(ASetting, 0, std::nullopt);
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The affinity mask is preferred, since hardware_concurrency may be 0 or count cores this
  // process is not allowed to use. If the call fails, the earlier value stands.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) cores = static_cast<unsigned>(CPU_COUNT(&cpus));
  return ChooseIoThreads(0, cores, OwnCgroupCpuQuota());
}
