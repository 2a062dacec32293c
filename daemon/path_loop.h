// Drives a path engine, held by handle, from the daemon's loop: its socket
// as a uloop_fd, its next step as a uloop_timeout, like probe_loop does for
// the probe engine. Nothing here waits.
#pragma once

#include "diag/path_engine.h"

extern "C" {
#include <libubox/uloop.h>
}

namespace diag {

class path_loop {
public:
    // ended(context) runs once, from the loop, when the run has ended; the
    // loop has let go of the descriptor and the timer by then, so it may
    // destroy this object and the engine.
    using ended_fn = void (*)(void *context);

    path_loop(path_engine *engine, ended_fn ended, void *context);
    ~path_loop();
    path_loop(const path_loop &) = delete;
    path_loop &operator=(const path_loop &) = delete;

    // Registers the engine's socket and takes its first step.
    void start();
    // Lets go of the loop without reporting.
    void detach();

private:
    struct fd_watch {
        uloop_fd fd;
        path_loop *owner;
    };
    struct timer_watch {
        uloop_timeout timer;
        path_loop *owner;
    };
    static void on_readable(uloop_fd *fd, unsigned int events);
    static void on_timer(uloop_timeout *timer);
    void after_step();

    path_engine *engine_;
    ended_fn ended_;
    void *context_;
    fd_watch fd_{};
    timer_watch timer_{};
    bool registered_ = false;
};

} // namespace diag
