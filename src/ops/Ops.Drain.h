// The graceful stop of every server: no new connections, idle ones closed, every request
// already received answered in full, within the drain deadline of the settings file.
#pragma once

// Key "drainDeadlineSeconds" of section "Settings" (default 30): how long a stop waits for the
// requests already received. Read anew on every call.
int DrainDeadlineSeconds();

// Drains every listener. Past the deadline the requests still running are logged at level 1
// and the process ends at once with status 0: waiting longer would break the deadline, and
// freeing what those requests still use is not safe.
void DrainServers();
