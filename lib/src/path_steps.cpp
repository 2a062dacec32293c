// The path engine by handle, for the daemon's loop (diag/path_engine.h).
// Here, among the library's own objects, so that the shared library always
// carries the engine: nothing else in it calls one.
#include "diag/path_engine.h"

#include "diag/unique.h"

namespace diag {

path_engine *path_open(const path_plan &plan, path_report_fn report, void *context)
{
    return malloc_new<path_engine>(real_probe_sys(), plan, report, context);
}

void path_close(path_engine *engine) { malloc_delete(engine); }
int path_start(path_engine *engine) { return engine->start(); }
void path_stop(path_engine *engine) { engine->stop(); }
path_end path_end_of(const path_engine *engine) { return engine->end(); }
bool path_ended(const path_engine *engine) { return engine->ended(); }

int path_error(const path_engine *engine)
{
    return engine->send_error() ? engine->send_error() : engine->error();
}

int path_send_error(const path_engine *engine) { return engine->send_error(); }
int path_interface_error(const path_engine *engine) { return engine->interface_error(); }
sockaddr_storage path_source(const path_engine *engine) { return engine->source(); }
int path_end_hop(const path_engine *engine) { return engine->path_end_hop(); }
int path_receive_fd(const path_engine *engine) { return engine->receive_fd(); }
std::int64_t path_next_wake_us(const path_engine *engine) { return engine->next_wake_us(); }

std::int64_t path_now_us(const path_engine *engine)
{
    const probe_sys &sys = engine->sys();
    return sys.now_us(sys.self);
}

void path_on_readable(path_engine *engine) { engine->on_readable(); }
void path_on_time(path_engine *engine) { engine->on_time(); }

} // namespace diag
