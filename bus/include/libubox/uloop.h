/*
 * Single-threaded event loop: descriptors, time-outs and child processes.
 * The handles live inside the caller's records; the loop never owns them.
 */
#ifndef LIBUBOX_ULOOP_H
#define LIBUBOX_ULOOP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>
#ifdef __cplusplus
/* The platform's header gives C++ code unistd.h too, and ported code relies on it. */
#include <unistd.h>
#endif
#include "list.h"

struct uloop_fd;
struct uloop_timeout;
struct uloop_process;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);
/* ret is the wait status of the child. */
typedef void (*uloop_process_handler)(struct uloop_process *c, int ret);

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
#define ULOOP_BLOCKING (1 << 3)
#define ULOOP_EVENT_MASK (ULOOP_READ | ULOOP_WRITE)

struct uloop_fd {
	uloop_fd_handler cb;
	int fd;
	bool eof;
	bool error;
	bool registered;
	uint8_t flags;
};

struct uloop_timeout {
	struct list_head list;
	bool pending;
	uloop_timeout_handler cb;
	struct timeval time;
};

struct uloop_process {
	struct list_head list;
	bool pending;
	uloop_process_handler cb;
	pid_t pid;
};

/*
 * A periodic timer backed by a timerfd. expirations is the running total of
 * periods passed, so missed periods show up as a jump between callbacks.
 */
struct uloop_interval {
	void (*cb)(struct uloop_interval *t);
	uint64_t expirations;

	union {
		struct uloop_fd ufd;
		struct {
			int64_t fired;
			unsigned int msecs;
		} time;
	} priv;
};

/*
 * A signal delivered through the loop: cb runs from the loop, never in signal
 * context, once however often the signal came in between. The previous
 * disposition is kept in orig and comes back with uloop_signal_delete.
 */
struct uloop_signal {
	struct list_head list;
	struct sigaction orig;
	bool pending;

	void (*cb)(struct uloop_signal *s);
	int signo;
};

extern bool uloop_cancelled;

/* 0 on success, -1 when the poller or the wake-up pipe cannot be created. */
int uloop_init(void);
/* flags: ULOOP_READ/ULOOP_WRITE, ULOOP_EDGE_TRIGGER; ULOOP_BLOCKING leaves the fd blocking. */
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
int uloop_fd_delete(struct uloop_fd *sock);

int uloop_timeout_add(struct uloop_timeout *timeout);
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
int uloop_timeout_cancel(struct uloop_timeout *timeout);
/* Milliseconds until it fires (0 when due), -1 when not pending. */
int uloop_timeout_remaining(struct uloop_timeout *timeout);
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout);

/* Milliseconds until the next time-out fires, -1 when none is pending. */
int uloop_get_next_timeout(void);

/* 0 / -1. First expiry after msecs, then every msecs; re-arms an armed timer. */
int uloop_interval_set(struct uloop_interval *timer, unsigned int msecs);
/* 0 when it was armed, -1 otherwise. */
int uloop_interval_cancel(struct uloop_interval *timer);
/* Milliseconds to the next expiry, rounded down; -1 when not armed. */
int64_t uloop_interval_remaining(struct uloop_interval *timer);

/* 0, or -1 when s is already added. Adding SIGINT or SIGTERM takes it from the loop's own handling. */
int uloop_signal_add(struct uloop_signal *s);
/* 0, or -1 when s is not added. */
int uloop_signal_delete(struct uloop_signal *s);

int uloop_process_add(struct uloop_process *p);
int uloop_process_delete(struct uloop_process *p);

bool uloop_cancelling(void);

static inline void uloop_end(void)
{
	uloop_cancelled = true;
}

/*
 * Runs until uloop_end, SIGINT/SIGTERM, or timeout ms (-1 = no limit).
 * Returns the number of the signal that ended it, otherwise 0.
 */
int uloop_run_timeout(int timeout);

static inline int uloop_run(void)
{
	return uloop_run_timeout(-1);
}

void uloop_done(void);

#endif
