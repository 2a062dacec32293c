// Drives a probe engine, held by handle, from the daemon's loop: its socket as a uloop_fd, its
// next step as a uloop_timeout. Nothing here waits.
#pragma once

#include "diag/engine_steps.h"

extern "C" {
#include <libubox/uloop.h>
}

namespace diag {

class probe_loop {
public:
    // ended(context) runs once, from the loop, when the engine's run has
    // ended; the loop has let go of the descriptor and the timer by then, so
    // it may destroy this object and the engine.
    using ended_fn = void (*)(void *context);

    probe_loop(probe_engine *engine, ended_fn ended, void *context);
    ~probe_loop();
    probe_loop(const probe_loop &) = delete;
    probe_loop &operator=(const probe_loop &) = delete;

    // Registers the engine's socket and takes its first step (a run that has
    // already ended reports so at once).
    void start();
    // Lets go of the loop without reporting (the caller ends the run itself).
    void detach();

private:
    struct fd_watch {
        uloop_fd fd;
        probe_loop *owner;
    };
    struct timer_watch {
        uloop_timeout timer;
        probe_loop *owner;
    };
    static void on_readable(uloop_fd *fd, unsigned int events);
    static void on_timer(uloop_timeout *timer);
    void after_step();

    probe_engine *engine_;
    ended_fn ended_;
    void *context_;
    fd_watch fd_{};
    timer_watch timer_{};
    bool registered_ = false;
};

} // namespace diag
