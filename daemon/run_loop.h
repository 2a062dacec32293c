// Drives an engine held by handle from the daemon's loop: its socket as a
// uloop_fd, its next step as a uloop_timeout. Nothing here waits. Steps
// names the handle's functions (fd, next wake, clock, the two steps, ended),
// so the probe engine and the path engine share one driver.
#pragma once

#include <climits>
#include <cstdint>

extern "C" {
#include <libubox/uloop.h>
}

namespace diag {

template <typename Steps> class run_loop {
public:
    using engine_type = typename Steps::engine;
    // ended(context) runs once, from the loop, when the engine's run has
    // ended; the loop has let go of the descriptor and the timer by then, so
    // it may destroy this object and the engine.
    using ended_fn = void (*)(void *context);

    run_loop(engine_type *engine, ended_fn ended, void *context) : engine_(engine), ended_(ended), context_(context)
    {
        fd_.owner = this;
        fd_.fd.cb = on_readable;
        fd_.fd.fd = -1;
        timer_.owner = this;
        timer_.timer.cb = on_timer;
    }
    ~run_loop() { detach(); }
    run_loop(const run_loop &) = delete;
    run_loop &operator=(const run_loop &) = delete;

    // Registers the engine's socket and takes its first step (a run that has
    // already ended reports so at once).
    void start()
    {
        int fd = Steps::receive_fd(engine_);
        if (fd >= 0) {
            fd_.fd.fd = fd;
            uloop_fd_add(&fd_.fd, ULOOP_READ);
            registered_ = true;
        }
        Steps::on_time(engine_);
        after_step();
    }

    // Lets go of the loop without reporting (the caller ends the run itself).
    void detach()
    {
        if (!registered_)
            return;
        registered_ = false;
        uloop_fd_delete(&fd_.fd);
        uloop_timeout_cancel(&timer_.timer);
    }

private:
    struct fd_watch {
        uloop_fd fd;
        run_loop *owner;
    };
    struct timer_watch {
        uloop_timeout timer;
        run_loop *owner;
    };

    static void on_readable(uloop_fd *fd, unsigned int)
    {
        run_loop &self = *reinterpret_cast<fd_watch *>(fd)->owner;
        Steps::on_readable(self.engine_);
        self.after_step();
    }

    static void on_timer(uloop_timeout *timer)
    {
        run_loop &self = *reinterpret_cast<timer_watch *>(timer)->owner;
        Steps::on_time(self.engine_);
        self.after_step();
    }

    // The last thing a callback does: the ended handler may destroy us.
    void after_step()
    {
        if (Steps::ended(engine_)) {
            detach();
            ended_(context_);
            return;
        }
        std::int64_t wake = Steps::next_wake_us(engine_);
        if (wake < 0) {
            uloop_timeout_cancel(&timer_.timer);
            return;
        }
        std::int64_t left = wake - Steps::now_us(engine_);
        // Rounded up, so the timer never fires just before what is due.
        std::int64_t ms = left <= 0 ? 0 : (left + 999) / 1000;
        uloop_timeout_set(&timer_.timer, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    }

    engine_type *engine_;
    ended_fn ended_;
    void *context_;
    fd_watch fd_{};
    timer_watch timer_{};
    bool registered_ = false;
};

} // namespace diag
