// A host's address by the lookup rule, waited for on the calling thread:
// the synchronous routines' lookup (the daemon's never waits:
// daemon/resolver_loop.h). A channel on resolv.conf of its own each time.
#pragma once

#include "diag/resolver.h"

#include <sys/socket.h>

namespace diag {

// 0 with the first address of the family the rule picks (port 0), or -1.
int resolve_host(const char *host, family_rule rule, sockaddr_storage &address);

} // namespace diag
