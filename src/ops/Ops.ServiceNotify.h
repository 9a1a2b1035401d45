// Tells the service manager how the process is doing, when it asked to be told (NOTIFY_SOCKET
// is set); every call does nothing otherwise.
#pragma once

#include <chrono>
#include <string>

namespace ServiceNotify {

// Every server listens; status is a short human-readable line (shown by systemctl status).
void Ready(const std::string& status);
void Status(const std::string& status);
// The process has begun to stop.
void Stopping(const std::string& status);
// A keep-alive for the manager's watchdog.
void Watchdog();
// How often Watchdog should be called: half the interval the manager expects it in, so one
// late tick is not fatal; zero when the manager runs no watchdog for this process.
std::chrono::milliseconds WatchdogInterval();

}  // namespace ServiceNotify
