/*
 * Looks up one host synchronously over a channel opened for this call; a null host, failed open or
 * unsuccessful lookup gives -1.
 */
#include "diag/resolve.h"

#include "diag/resolver_wait.h"

namespace diag {

int resolve_host(const char *host, family_rule rule, sockaddr_storage &address)
{
    address = {};
    if (!host)
        return -1;
    int error = 0;
    unique_resolver channel(resolver_open(nullptr, nullptr, nullptr, nullptr, &error));
    if (!channel)
        return -1;
    return lookup_host_wait(channel.get(), host, rule, &address) == DIAG_LOOKUP_FOUND ? 0 : -1;
}

} // namespace diag
