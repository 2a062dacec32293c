// The probe engine on the daemon's loop.
#pragma once

#include "run_loop.h"

#include "diag/engine_steps.h"

namespace diag {

// Adapts the probe engine's free functions to the static steps that run_loop takes as its template
// argument. It keeps no state: each step forwards to the engine passed in, which for a ping
// belongs to its echo run.
struct probe_engine_steps {
    using engine = probe_engine;
    static int receive_fd(const probe_engine *e) { return engine_receive_fd(e); }
    static std::int64_t next_wake_us(const probe_engine *e) { return engine_next_wake_us(e); }
    static std::int64_t now_us(const probe_engine *e) { return engine_now_us(e); }
    static void on_readable(probe_engine *e) { engine_on_readable(e); }
    static void on_time(probe_engine *e) { engine_on_time(e); }
    static bool ended(const probe_engine *e) { return engine_ended(e); }
};

using probe_loop = run_loop<probe_engine_steps>;

} // namespace diag
