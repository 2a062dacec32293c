// Job control of the traceroute child: the record diagreq, the child's
// process watch on the loop, and ending a job that is still running.
#pragma once

#include "diagnosticsd.h"

#include <sys/types.h>

namespace diag {

// Start-up: no job recorded.
void job_record_clear();

// The recorded job traces exactly this host (whether it still runs or not).
bool job_is_recorded_for(const char *host);

// True from the fork until the loop (or job_end) has reaped the child.
bool job_child_running();

// Ends the recorded job: a child that still runs gets SIGKILL and is reaped
// at once, together with any temporary file it left; a child that has ended
// is only collected. No other process is ever signalled.
void job_end();

// Forks the child of a new job for host. In the daemon: records the child
// and watches it through the loop, returns its pid. In the child: closes
// inherited_fd (the bus connection) first, returns 0. On failure: no job is
// recorded, returns -1 with errno set.
pid_t job_start(const char *host, int inherited_fd);

} // namespace diag
