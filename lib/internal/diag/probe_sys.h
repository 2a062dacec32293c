// The system calls of a probe run, as one table. The engine makes every call
// through it, so a test can stand in for the kernel and the clock: it hands
// out descriptors, takes the datagrams the engine sends, queues the answers
// it wants read and moves the clock, all without a network or privileges.
#pragma once

#include "diag/shared_entry.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace diag {

struct probe_sys {
    void *self; // passed back to every call

    int (*socket)(void *self, int domain, int type, int protocol);
    int (*setsockopt)(void *self, int fd, int level, int name, const void *value, socklen_t length);
    int (*connect)(void *self, int fd, const sockaddr *to, socklen_t length);
    // The local address of fd, as getsockname gives it.
    int (*getsockname)(void *self, int fd, sockaddr_storage *address);
    long (*sendto)(void *self, int fd, const void *data, std::size_t size, const sockaddr *to,
                   socklen_t length);
    // Never waits: -1 with errno EAGAIN when nothing is queued. A longer
    // datagram is cut to size; from receives the sender (family 0 if none);
    // arrived_us when the datagram reached the host, on now_us's clock, or -1
    // when that is not known (no kernel stamp): the engine then takes its
    // own time of the read.
    long (*recvfrom)(void *self, int fd, void *room, std::size_t size, sockaddr_storage *from,
                     std::int64_t *arrived_us);
    int (*close)(void *self, int fd);
    // Microseconds of CLOCK_MONOTONIC.
    std::int64_t (*now_us)(void *self);
    // Only the blocking runner waits: until fd is readable or timeout_ms
    // (-1: no limit) has passed. 1 readable, 0 time-out, -1 with errno (EINTR
    // included: the runner asks its stop predicate and waits again).
    int (*wait_readable)(void *self, int fd, int timeout_ms);
};

// The kernel's calls and clock.
DIAG_SHARED_ENTRY const probe_sys &real_probe_sys();

// A kernel receive stamp (CLOCK_REALTIME) moved onto the monotonic clock by
// the two clocks' offset at the read: the datagram's age at the read, taken
// from the real-time clock, before the monotonic now. A stamp after the
// real-time now (the wall clock was stepped back since the arrival) gives
// age 0, the read itself; never below 0.
std::int64_t monotonic_arrival_us(std::int64_t stamp_real_us, std::int64_t real_now_us, std::int64_t monotonic_now_us);

} // namespace diag
