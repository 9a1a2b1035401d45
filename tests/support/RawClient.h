// Plain blocking sockets and process figures for tests that misbehave as clients: thousands of
// connections (a boost client holds several descriptors each), bytes sent by hand, the
// server's memory read from /proc.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace kwtest {

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
inline std::uint64_t ProcessStatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
  return 0;
}
inline std::uint64_t RssKiB(pid_t pid) { return ProcessStatusKiB(pid, "VmRSS:"); }
// Peak resident memory of the process so far.
inline std::uint64_t PeakRssKiB(pid_t pid) { return ProcessStatusKiB(pid, "VmHWM:"); }

// As many descriptors as allowed, for this process and the server it starts (which inherits
// the limit); returns that number.
inline rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A blocking socket to the server on 127.0.0.1, from the given loopback address when one is
// given; -1 when the connection failed. A receive buffer, when given, is set before the
// connection so that the window the client offers stays that small.
inline int ConnectRaw(std::uint16_t port, const char* source = nullptr, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  if (!ok || connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// False when the connection failed before everything was sent.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kwtest
