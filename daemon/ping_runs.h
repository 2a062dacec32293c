// The "ping" runs, as the rest of the daemon sees them. They take turns
// with the agents' runs (turns.h); a call beyond the waiting list is refused
// with DIAG_PING_BUSY_STATUS, the bus's own status for a limit reached.
#pragma once

#include "diagnosticsd.h"
#include "turns.h"

#define DIAG_PING_BUSY_STATUS UBUS_STATUS_NO_MEMORY

namespace diag {

// Ends every run now: a probing run at its current probe, with what was
// measured; one that waits for its lookup or its turn as "Canceled". Each
// file is written, each set sent and each call answered.
void pings_end_all();

} // namespace diag
