// Job control of the traceroute child: the record diagreq, the child's
// process watch on the loop, ending a job that is still running, and the
// pipe on which the child hands its result back.
#pragma once

#include "diagnosticsd.h"
#include "handover.h"

#include <cstdint>
#include <sys/types.h>

namespace diag {

// The status file of the trace, whose temporary a killed child may leave
// behind. DIAG_TRACERT_STATUS_FILE unless a test points it elsewhere.
extern const char *job_status_file;

// Start-up: no job recorded.
void job_record_clear();

// The recorded job traces exactly this host (whether it still runs or not).
bool job_is_recorded_for(const char *host);

// True from the fork until the loop (or job_end) has reaped the child.
bool job_child_running();

// Ends the recorded job without waiting: a child that still runs gets
// SIGKILL and is reported "Canceled" at once; the loop reaps it later and
// then removes any temporary file it left (and a result it still renamed
// into place, unless a newer job's result stands there by then). A child
// that has ended is only collected. No other process is ever signalled.
void job_end();

// The wait the recorded job was started with, in seconds.
int32_t job_timeout();

// Called once per job when it is over: its child has been reaped and what it
// handed over has been read. report holds the child's result, or "Canceled"
// (replaced by job_end while it ran) or "Error_Internal" (it died or left a
// truncated or garbled result) without hops. host is the job's argument text.
using job_over_fn = void (*)(const char *host, const tracert_report &report);
void job_on_over(job_over_fn over);

// Called for each hop the child hands over, in order, as soon as it has
// arrived whole, and always before the job's end is reported: report.hops
// and report.details hold the hops up to index. Hops after a garbled record
// are not reported (the job then ends "Error_Internal").
using job_hop_fn = void (*)(const char *host, const tracert_report &report, int index);
void job_on_hop(job_hop_fn hop);

// Forks the child of a new job for host. In the daemon: records the child
// and watches it and its result pipe through the loop, returns its pid. In
// the child: closes inherited_fd (the bus connection) first, then every
// descriptor but 0-2 and the result pipe (the loop's among them), hands the
// write end of the result pipe to *result_fd (closes it when result_fd is
// null), returns 0. On failure: no job is recorded, returns -1 with errno set.
pid_t job_start(const char *host, int inherited_fd, int *result_fd = nullptr, int32_t timeout_s = 0);

} // namespace diag
