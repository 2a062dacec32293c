// The "ping" runs on the loop, as the rest of the daemon sees them.
#pragma once

#include "diagnosticsd.h"

// How many pings run at once; a call beyond is refused with
// DIAG_PING_BUSY_STATUS, the bus's own status for a limit reached.
#define DIAG_PING_MAX_RUNNING 8
#define DIAG_PING_BUSY_STATUS UBUS_STATUS_NO_MEMORY

namespace diag {

int pings_running();

// Ends every running ping at its current probe: each file is written with
// what was measured, each event sent and each reply completed.
void pings_end_all();

// In a forked child: closes the sockets of the runs it inherited, without a
// word to the loop, which still belongs to the daemon.
void pings_drop_in_child();

} // namespace diag
