/*
 * Reports the process's state to systemd through sd_notify as newline-separated assignments.
 * Status text passes through OneLine first, and WatchdogInterval turns the manager's time limit
 * into a tick period.
 */
#include "ops/Ops.ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace {

// A line break would end the STATUS= assignment and start another one.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

// The 0 keeps NOTIFY_SOCKET in the environment, so later calls still work.
void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

namespace ServiceNotify {

void Ready(const std::string& status) { Notify("READY=1\nSTATUS=" + OneLine(status)); }

void Status(const std::string& status) { Notify("STATUS=" + OneLine(status)); }

void Stopping(const std::string& status) { Notify("STOPPING=1\nSTATUS=" + OneLine(status)); }

void Watchdog() { Notify("WATCHDOG=1"); }

std::chrono::milliseconds WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
  // Microseconds to half as many milliseconds: 30000000 gives 15000. At least 1, because 0 means
  // no watchdog.
  return std::chrono::milliseconds(std::max<std::uint64_t>(1, usec / 2000));
}

}  // namespace ServiceNotify
