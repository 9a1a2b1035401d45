/*
 * Stops a registry's listeners within a time limit from the settings file and logs, one per line,
 * the requests that outlast it. The deadline is fixed as one point in time before the drain
 * starts.
 */
#include "ops/Ops.Drain.h"

#include <chrono>

#include "config/Common.Config.h"
#include "http/Http.Listener.h"
#include "logging/Common.Logging.h"

int DrainDeadlineSeconds() {
  const int seconds = TIniFile(SettingsFilePath()).ReadInteger("Settings", "drainDeadlineSeconds", 30);
  // A negative setting counts as 0, which puts the deadline at the drain's start.
  return seconds < 0 ? 0 : seconds;
}

TDrainOutcome DrainListeners(THttpListenerRegistry& AListeners) {
  TDrainOutcome outcome;
  outcome.DeadlineSeconds = DrainDeadlineSeconds();
  outcome.StillRunning =
      AListeners.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(outcome.DeadlineSeconds));
  if (outcome.Complete()) return outcome;
  Logger()->Log(1, "Drain deadline of " + std::to_string(outcome.DeadlineSeconds) + " s passed with " +
                       std::to_string(outcome.StillRunning.size()) + " request(s) still running:");
  for (const auto& request : outcome.StillRunning) Logger()->Log(1, "-- still running: " + request);
  return outcome;
}
