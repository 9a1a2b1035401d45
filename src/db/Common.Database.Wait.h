// Runs one of Connector/C's non-blocking calls to its end on the calling thread.
#pragma once

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

// `status` is what the call's _start returned (0: done already); `resume` calls its _cont with
// what happened and returns the same. A failed wait ends the call as a timeout would.
template <class Resume>
void RunToEnd(MYSQL* h, int status, Resume&& resume) {
  using TClock = std::chrono::steady_clock;
  while (status != 0) {
    pollfd p{mysql_get_socket(h), 0, 0};
    if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    const bool timed = (status & MYSQL_WAIT_TIMEOUT) != 0;
    const TClock::time_point deadline =
        TClock::now() + std::chrono::milliseconds(timed ? mysql_get_timeout_value_ms(h) : 0);
    int n;
    for (;;) {
      int wait = -1;
      if (timed) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
      }
      n = poll(&p, 1, wait);
      if (n >= 0 || errno != EINTR) break;
    }
    int happened = MYSQL_WAIT_TIMEOUT;
    if (n > 0) {
      happened = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_READ;
      if (p.revents & (POLLOUT | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
    }
    status = resume(happened);
  }
}
