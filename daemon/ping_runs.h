// The "ping" runs, as the rest of the daemon sees them.
//
// A call is admitted while fewer than DIAG_PING_MAX_RUNNING runs probe and
// fewer than DIAG_PING_MAX_WAITING wait (for their lookup or their turn);
// beyond that it is refused with DIAG_PING_BUSY_STATUS, the bus's own status
// for a limit reached. Runs wait their turn in the order they came, but no
// caller (bus connection) probes more than DIAG_PING_MAX_PER_CALLER at once:
// the next caller's run goes first.
#pragma once

#include "diagnosticsd.h"

#define DIAG_PING_MAX_RUNNING 32
#define DIAG_PING_MAX_WAITING 64
#define DIAG_PING_MAX_PER_CALLER 8
#define DIAG_PING_BUSY_STATUS UBUS_STATUS_NO_MEMORY

namespace diag {

// Runs admitted and not yet answered: looking up, waiting or probing.
int pings_admitted();
int pings_running();

// Ends every run now: a probing run at its current probe, with what was
// measured; one that waits for its lookup or its turn as "Canceled". Each
// file is written, each set sent and each call answered.
void pings_end_all();

} // namespace diag
