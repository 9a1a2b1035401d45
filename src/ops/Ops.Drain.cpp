#include "ops/Ops.Drain.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "config/uLibrary.h"
#include "http/Http.Listener.h"
#include "logging/Common.Logging.h"

int DrainDeadlineSeconds() {
  const int seconds = TIniFile(ExeFolder() + "KestrelwickHost.ini").ReadInteger("Settings", "drainDeadlineSeconds", 30);
  return seconds < 0 ? 0 : seconds;
}

void DrainServers() {
  const int seconds = DrainDeadlineSeconds();
  const auto running = THttpListenerRegistry::Instance().Drain(std::chrono::steady_clock::now() +
                                                               std::chrono::seconds(seconds));
  if (running.empty()) return;
  Logger()->Log(1, "Drain deadline of " + std::to_string(seconds) + " s passed with " +
                       std::to_string(running.size()) + " request(s) still running:");
  for (const auto& request : running) Logger()->Log(1, "-- still running: " + request);
  std::fflush(nullptr);
  _exit(0);
}
