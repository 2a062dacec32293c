// What an event loop needs to drive a probe engine it holds only by handle:
// the descriptor to watch, the time of the next step, and the two steps.
#pragma once

#include "diag/shared_entry.h"

#include <cstdint>
#include <sys/socket.h>

namespace diag {

class probe_engine;
struct probe_plan;
struct probe_report;
enum class probe_next;
enum class probe_end;
using probe_report_fn = probe_next (*)(void *context, const probe_report &report);

// An engine of the kernel's calls for plan, by handle; nullptr when memory
// runs out. Runs like any other: start, then the steps below.
DIAG_SHARED_ENTRY probe_engine *engine_open(const probe_plan &plan, probe_report_fn report, void *context);
DIAG_SHARED_ENTRY void engine_close(probe_engine *engine);
// 0, or a negated errno (the run has then ended as failed).
DIAG_SHARED_ENTRY int engine_start(probe_engine *engine);
DIAG_SHARED_ENTRY void engine_stop(probe_engine *engine);
DIAG_SHARED_ENTRY probe_end engine_end(const probe_engine *engine);
// Where the probes leave from (family 0: no route, or not looked up).
DIAG_SHARED_ENTRY sockaddr_storage engine_source(const probe_engine *engine);
// The errno of the failed send or set-up that ended the run, else 0.
DIAG_SHARED_ENTRY int engine_error(const probe_engine *engine);
// The errno SO_BINDTODEVICE gave, 0 when it worked or was not asked for.
DIAG_SHARED_ENTRY int engine_interface_error(const probe_engine *engine);

DIAG_SHARED_ENTRY int engine_receive_fd(const probe_engine *engine);
// Monotonic µs of the next step; -1 when only a datagram can move the run.
DIAG_SHARED_ENTRY std::int64_t engine_next_wake_us(const probe_engine *engine);
// Microseconds of the engine's own clock, to which next_wake_us refers.
DIAG_SHARED_ENTRY std::int64_t engine_now_us(const probe_engine *engine);
DIAG_SHARED_ENTRY void engine_on_readable(probe_engine *engine);
DIAG_SHARED_ENTRY void engine_on_time(probe_engine *engine);
DIAG_SHARED_ENTRY bool engine_ended(const probe_engine *engine);

} // namespace diag
