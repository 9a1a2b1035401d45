// The graceful stop of a host's servers: no new connections, idle ones closed, every request
// already received answered in full, within the drain deadline of the settings file.
#pragma once

#include <string>
#include <vector>

class THttpListenerRegistry;

// Key "drainDeadlineSeconds" of section "Settings" (default 30): how long a stop waits for the
// requests already received. Read anew on every call.
int DrainDeadlineSeconds();

// What a drain left: the requests still running at its deadline, none when every request
// received was answered in time.
struct TDrainOutcome {
  int DeadlineSeconds = 0;
  std::vector<std::string> StillRunning;  // method and path
  bool Complete() const { return StillRunning.empty(); }
};

// Drains every port of AListeners. Past the deadline the requests still running are logged at
// level 1 and returned; they still use their servers, so nothing they reach may be freed.
TDrainOutcome DrainListeners(THttpListenerRegistry& AListeners);
