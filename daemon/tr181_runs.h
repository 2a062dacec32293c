// The agents' runs (IPPing, TraceRoute), as the rest of the daemon sees them.
#pragma once

namespace diag {

// Ends every run now with what it measured, as "Canceled": each is answered
// with its set, which also goes out as its event and notification.
void tr181_runs_end_all();

} // namespace diag
