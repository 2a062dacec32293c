// What is behind a resolver handle, for the library's own pieces (the
// channel, the policy, the blocking runner). Nothing outside the library
// sees this layout: the daemon holds only the opaque handle.
#pragma once

#include "diag/resolver.h"

#include <ares.h>
#include <cstddef>

namespace diag {

struct resolver_watched {
    int fd;
    bool readable;
    bool writable;
};

// c-ares's own bound on the descriptors of one channel in its getsock
// interface: a UDP socket per server in use, and TCP after a truncated answer.
inline constexpr std::size_t kResolverWatchedMax = ARES_GETSOCK_MAXNUM;

struct resolver {
    ares_channel channel;
    resolver_watch_fn watch;
    void *watch_context;
    // Every descriptor the channel watches now, for the blocking runner.
    resolver_watched watched[kResolverWatchedMax];
    std::size_t watched_count;
    int pending;
};

// The channel's socket-state callback (sock_state_cb_data: the resolver):
// keeps watched up to date and tells the watch callback.
void resolver_socket_state(void *data, ares_socket_t fd, int readable, int writable);

} // namespace diag
