// What an event loop needs to drive a probe engine it holds only by handle:
// the descriptor to watch, the time of the next step, and the two steps.
#pragma once

#include "diag/shared_entry.h"

#include <cstdint>

namespace diag {

class probe_engine;

DIAG_SHARED_ENTRY int engine_receive_fd(const probe_engine *engine);
// Monotonic µs of the next step; -1 when only a datagram can move the run.
DIAG_SHARED_ENTRY std::int64_t engine_next_wake_us(const probe_engine *engine);
// Microseconds of the engine's own clock, to which next_wake_us refers.
DIAG_SHARED_ENTRY std::int64_t engine_now_us(const probe_engine *engine);
DIAG_SHARED_ENTRY void engine_on_readable(probe_engine *engine);
DIAG_SHARED_ENTRY void engine_on_time(probe_engine *engine);
DIAG_SHARED_ENTRY bool engine_ended(const probe_engine *engine);

} // namespace diag
