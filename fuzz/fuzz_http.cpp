// The whole server (auth, api and app servers on one port, as the program starts them) fed any
// bytes as one connection's requests, over loopback: it answers with HTTP or closes, and does
// either within seconds, whatever the bytes. The database named in the settings file does not
// exist, so calls that need it fail the way they fail when it is down.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "app/Host.Runtime.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"

namespace {

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  ::close(fd);
  return ntohs(address.sin_port);
}

struct TServers {
  TServers() {
    const std::string folder = Fuzz::ScratchFolder();
    SetExePath(folder + "KestrelwickHost");
    Fuzz::WriteFile(folder + "KestrelwickHost.ini",
                    "[Settings]\nwebClientVersion=1.0.0\n[Database]\nServer=" + folder +
                        "no-database.sock\nDatabase=Zolva\nUsername=nobody\nPassword=none\n");
    ::mkdir((folder + "static").c_str(), 0755);
    Fuzz::WriteFile(folder + "static/index.html", "<!doctype html><title>fuzz</title>");
    Port = FreePort();
    auto config = std::make_shared<TServerConfig>();
    config->url = "http://127.0.0.1:" + std::to_string(Port) + "/kw";
    config->webAppFolder = folder + "static";
    Host = std::make_unique<THostRuntime>(config);
    Host->StartServers();
  }
  std::uint16_t Port = 0;
  std::unique_ptr<THostRuntime> Host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never freed: the servers run until the process ends.
  static TServers* servers = new TServers;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(servers->Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) {
    // A signal cut the wait short; the connect itself goes on.
    pollfd writable{fd, POLLOUT, 0};
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    while (::poll(&writable, 1, 5000) < 0 && errno == EINTR) {
    }
    if (writable.revents != 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  if (connected != 0)
    Fuzz::Fail(std::string("the server does not take connections: ") + std::strerror(errno));
  const timeval patience{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // The server may close before it has read everything: that is an answer too.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Fuzz::Fail("no answer and no close within 5 s");
    break;
  }
  // Closed without TIME_WAIT: thousands of inputs a second would use up the local ports.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0 && answer.rfind("HTTP/1.0 ", 0) != 0)
    Fuzz::Fail("the answer is no HTTP response");
  return 0;
}
