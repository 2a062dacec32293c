/*
 * Drives a path engine from uloop: a readable descriptor or an expired timer steps the engine,
 * then after_step either sets the timer for the next wake or reports the end. start has to be
 * called first, and it may already call the ended handler before it returns.
 */
#include "path_loop.h"

#include <climits>

namespace diag {

path_loop::path_loop(path_engine *engine, ended_fn ended, void *context)
    : engine_(engine), ended_(ended), context_(context)
{
    fd_.owner = this;
    fd_.fd.cb = on_readable;
    fd_.fd.fd = -1;
    timer_.owner = this;
    timer_.timer.cb = on_timer;
}

path_loop::~path_loop() { detach(); }

void path_loop::detach()
{
    if (!registered_)
        return;
    registered_ = false;
    uloop_fd_delete(&fd_.fd);
    uloop_timeout_cancel(&timer_.timer);
}

void path_loop::start()
{
    int fd = path_receive_fd(engine_);
    if (fd >= 0) {
        fd_.fd.fd = fd;
        uloop_fd_add(&fd_.fd, ULOOP_READ);
        registered_ = true;
    }
    // Stepped even without a descriptor, so a run that has already ended is still reported.
    path_on_time(engine_);
    after_step();
}

void path_loop::on_readable(uloop_fd *fd, unsigned int)
{
    // The cast relies on the uloop member being first in fd_watch; on_timer relies on the same in
    // timer_watch.
    path_loop &self = *reinterpret_cast<fd_watch *>(fd)->owner;
    path_on_readable(self.engine_);
    self.after_step();
}

void path_loop::on_timer(uloop_timeout *timer)
{
    path_loop &self = *reinterpret_cast<timer_watch *>(timer)->owner;
    path_on_time(self.engine_);
    self.after_step();
}

// The last thing a callback does: the ended handler may destroy us.
void path_loop::after_step()
{
    if (path_ended(engine_)) {
        detach();
        ended_(context_);
        return;
    }
    std::int64_t wake = path_next_wake_us(engine_);
    if (wake < 0) {
        uloop_timeout_cancel(&timer_.timer);
        return;
    }
    // 1500 µs left become 2 ms; a wake already past gives 0.
    std::int64_t left = wake - path_now_us(engine_);
    // Rounded up, so the timer never fires just before what is due.
    std::int64_t ms = left <= 0 ? 0 : (left + 999) / 1000;
    uloop_timeout_set(&timer_.timer, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

} // namespace diag
