// The system calls of a probe run, as one table. The engine makes every call
// through it, so a test can stand in for the kernel and the clock: it hands
// out descriptors, takes the datagrams the engine sends, queues the answers
// it wants read and moves the clock, all without a network or privileges.
#pragma once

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
    // datagram is cut to size; from receives the sender (family 0 if none).
    long (*recvfrom)(void *self, int fd, void *room, std::size_t size, sockaddr_storage *from);
    int (*close)(void *self, int fd);
    // Microseconds of CLOCK_MONOTONIC.
    std::int64_t (*now_us)(void *self);
    // Only the blocking runner waits: until fd is readable or timeout_ms
    // (-1: no limit) has passed. 1 readable, 0 time-out, -1 with errno (EINTR
    // included: the runner asks its stop predicate and waits again).
    int (*wait_readable)(void *self, int fd, int timeout_ms);
};

// The kernel's calls and clock.
const probe_sys &real_probe_sys();

} // namespace diag
