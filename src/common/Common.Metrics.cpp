/*
 * Request threads add to relaxed atomics in their own shard of a server's counters, and the scrape
 * side adds the shards up and prints them as Prometheus text. A request is reported twice:
 * RequestStarted raises the in-flight figure, and RequestFinished lowers it while filing the
 * status class, latency bucket and duration. RenderText copies the server list under the lock,
 * takes one snapshot per server, then formats without holding the lock. The helpers at the top
 * find the process start time and format numbers, headers and labels.
 */
#include "common/Common.Metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

double UnixNowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// From the kernel's record of the process, so the figure does not depend on when the counters
// were first touched; the current time when /proc cannot tell.
double ProcessStartUnixSeconds() {
  // The start time is given in clock ticks since boot, so it takes two files: this one for the
  // ticks and /proc/stat for the boot time in Unix seconds.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after its last ")" are plain.
  const auto close = stat.rfind(')');
  std::ifstream bootFile("/proc/stat");
  std::string line;
  // Stays 0 when no btime line is found, which the check below treats as failure.
  double bootTime = 0;
  while (std::getline(bootFile, line))
    if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
  const long ticks = sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || bootTime <= 0 || ticks <= 0) return UnixNowSeconds();
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // starttime is field 22 of the line; the fields after ")" begin with field 3.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  // The stream has failed only if the line ended before field 22. Otherwise field holds starttime:
  // at 100 ticks per second, 12345 means 123.45 seconds after boot.
  if (!fields) return UnixNowSeconds();
  return bootTime + std::stod(field) / static_cast<double>(ticks);
}

// Seventeen significant digits let a reader recover the exact double, so the bound 0.1 prints as
// 0.10000000000000001 while 0.25 stays 0.25. The longest such text fits in the 32 bytes.
void AppendNumber(std::string& out, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  out += text;
}

// Must be written once per metric, ahead of its samples. The help text goes out unescaped, so it
// may hold no line break or backslash.
void AppendHeader(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Server names come from base URLs; a quote or backslash must not break the label.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw line break would end the sample line, so it becomes a backslash followed by the letter
    // n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Call once for each RequestStarted. The two calls may run on different threads, leaving one shard
// at +1 and another at -1; only the sum over the shards means anything, which is why InFlight is
// signed.
void TServerMetrics::RequestFinished(int status, std::chrono::nanoseconds elapsed) {
  TShard& shard = Shard();
  // 204 gives index 1 (2xx). The clamp keeps odd codes inside the array: 0 counts as 1xx and 700
  // as 5xx.
  const int statusClass = std::clamp(status / 100, 1, 5) - 1;
  shard.ByClass[static_cast<std::size_t>(statusClass)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Finds the first bound not below the duration, so a value equal to a bound belongs to that
  // bucket, as Prometheus's "le" demands. 0.03 s lands at index 4 (0.05); 7 s passes every bound
  // and gets index 11, the extra bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), seconds) - kBucketBounds.begin());
  shard.Buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing; cast to unsigned it would add an enormous number.
  shard.SumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                           std::memory_order_relaxed);
  shard.InFlight.fetch_sub(1, std::memory_order_relaxed);
}

// Counting goes on during the reads, so a request may show in one figure and not yet in another.
// Count is summed from the very bucket values read here, which keeps it equal to the histogram's
// total.
TServerMetrics::TSnapshot TServerMetrics::Snapshot() const {
  TSnapshot s;
  std::uint64_t sumNanos = 0;
  for (const TShard& shard : FShards) {
    for (std::size_t i = 0; i < s.ByClass.size(); ++i) s.ByClass[i] += shard.ByClass[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < s.Buckets.size(); ++i) {
      const std::uint64_t count = shard.Buckets[i].load(std::memory_order_relaxed);
      s.Buckets[i] += count;
      s.Count += count;
    }
    sumNanos += shard.SumNanos.load(std::memory_order_relaxed);
    s.InFlight += shard.InFlight.load(std::memory_order_relaxed);
  }
  s.SumSeconds = static_cast<double>(sumNanos) / 1e9;
  return s;
}

TProcessMetrics::TProcessMetrics() : StartTimeSeconds(ProcessStartUnixSeconds()) {}

TProcessMetrics& TProcessMetrics::Instance() {
  static TProcessMetrics metrics;
  return metrics;
}

// A linear search under the lock, creating the entry if the name is new. The list holds pointers,
// so its growth moves those and not the counters, and references handed out earlier stay valid.
TServerMetrics& TProcessMetrics::Server(const std::string& AName) {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& server : FServers)
    if (server->Name() == AName) return *server;
  FServers.push_back(std::make_shared<TServerMetrics>(AName));
  return *FServers.back();
}

// Returns a copy, so the caller can walk the list after the lock is released.
std::vector<std::shared_ptr<TServerMetrics>> TProcessMetrics::Servers() {
  std::lock_guard<std::mutex> lock(FLock);
  return FServers;
}

std::string TProcessMetrics::RenderText() {
  // One snapshot per server feeds all three per-server metrics below; servers and snapshots share
  // their index.
  const auto servers = Servers();
  std::vector<TServerMetrics::TSnapshot> snapshots;
  for (const auto& server : servers) snapshots.push_back(server->Snapshot());
  std::string out;

  AppendHeader(out, "kestrelwick_http_requests_total", "counter", "Requests answered, by server and status class.");
  for (std::size_t i = 0; i < servers.size(); ++i)
    for (std::size_t c = 0; c < 5; ++c) {
      out.append("kestrelwick_http_requests_total{server=\"").append(LabelValue(servers[i]->Name()));
      out.append("\",code=\"").append(std::to_string(c + 1)).append("xx\"} ");
      out.append(std::to_string(snapshots[i].ByClass[c])).append("\n");
    }

  AppendHeader(out, "kestrelwick_http_request_duration_seconds", "histogram",
               "Time from a request entering its server's stages to its answer being written.");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string label = "server=\"" + LabelValue(servers[i]->Name()) + "\"";
    // Prometheus buckets include all smaller ones, so the separate counts are added up on the way:
    // 3, 2, 0 become 3, 5, 5. The last line, +Inf, therefore equals the _count line.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < snapshots[i].Buckets.size(); ++b) {
      cumulative += snapshots[i].Buckets[b];
      out.append("kestrelwick_http_request_duration_seconds_bucket{").append(label).append(",le=\"");
      if (b < TServerMetrics::kBucketBounds.size())
        AppendNumber(out, TServerMetrics::kBucketBounds[b]);
      else
        out.append("+Inf");
      out.append("\"} ").append(std::to_string(cumulative)).append("\n");
    }
    out.append("kestrelwick_http_request_duration_seconds_sum{").append(label).append("} ");
    AppendNumber(out, snapshots[i].SumSeconds);
    out.append("\nkestrelwick_http_request_duration_seconds_count{").append(label).append("} ");
    out.append(std::to_string(snapshots[i].Count)).append("\n");
  }

  AppendHeader(out, "kestrelwick_http_requests_in_flight", "gauge", "Requests being handled now, by server.");
  for (std::size_t i = 0; i < servers.size(); ++i)
    out.append("kestrelwick_http_requests_in_flight{server=\"")
        .append(LabelValue(servers[i]->Name()))
        .append("\"} ")
        .append(std::to_string(snapshots[i].InFlight))
        .append("\n");

  AppendHeader(out, "kestrelwick_http_open_connections", "gauge", "Client connections open now.");
  out.append("kestrelwick_http_open_connections ")
      .append(std::to_string(OpenConnections.load(std::memory_order_relaxed)))
      .append("\n");
  AppendHeader(out, "kestrelwick_db_connect_failures_total", "counter", "Database connections that could not be opened.");
  out.append("kestrelwick_db_connect_failures_total ")
      .append(std::to_string(DbConnectFailures.load(std::memory_order_relaxed)))
      .append("\n");
  AppendHeader(out, "kestrelwick_login_throttled_total", "counter",
               "Logins refused with 429 because their address or user id had too many failed logins.");
  out.append("kestrelwick_login_throttled_total ")
      .append(std::to_string(ThrottledLogins.load(std::memory_order_relaxed)))
      .append("\n");
  AppendHeader(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  out.append("process_start_time_seconds ");
  AppendNumber(out, StartTimeSeconds);
  out.append("\n");
  return out;
}
