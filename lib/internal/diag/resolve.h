// The family rule for a host text, on the calling thread: the synchronous
// routines' lookup (the daemon's own lookups never wait: daemon/resolver_loop).
#pragma once

#include "diag/shared_entry.h"

#include <sys/socket.h>

namespace diag {

enum class family_rule {
    any,  // IPv4 (a dotted address, or a name with an IPv4 address), else IPv6
    ipv4,
    ipv6, // an IPv6 address (a zone may follow) or a name with one
};

// 0 with the first address of the family the rule picks (port 0), or -1.
DIAG_SHARED_ENTRY int resolve_host(const char *host, family_rule rule, sockaddr_storage &address);

} // namespace diag
