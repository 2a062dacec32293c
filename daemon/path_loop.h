// The path engine on the daemon's loop, driven like the probe engine.
#pragma once

#include "run_loop.h"

#include "diag/path_engine.h"

namespace diag {

struct path_engine_steps {
    using engine = path_engine;
    static int receive_fd(const path_engine *e) { return path_receive_fd(e); }
    static std::int64_t next_wake_us(const path_engine *e) { return path_next_wake_us(e); }
    static std::int64_t now_us(const path_engine *e) { return path_now_us(e); }
    static void on_readable(path_engine *e) { path_on_readable(e); }
    static void on_time(path_engine *e) { path_on_time(e); }
    static bool ended(const path_engine *e) { return path_ended(e); }
};

using path_loop = run_loop<path_engine_steps>;

} // namespace diag
