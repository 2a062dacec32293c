// The blocking runner: drives a resolver on the calling thread with poll,
// for the library's synchronous routines. Each call starts its lookup and
// runs the channel until that lookup is done; other lookups pending on the
// same resolver move on meanwhile. A null resolver fails every lookup.
#pragma once

#include "diag/resolv_conf.h"
#include "diag/resolver.h"

#include <cstddef>
#include <sys/socket.h>

namespace diag {

// The policy's lookup (diag/resolver.h), waited for: the status, and on
// DIAG_LOOKUP_FOUND the address. -ENOMEM when it cannot start.
int lookup_host_wait(resolver *resolver, const char *host, family_rule rule,
                     sockaddr_storage *address);

// Every address a name has (hosts file, then the servers), IPv4 ones first,
// each family in the answer's order: each(context, address) for each one
// until it returns false, only once the lookup has succeeded. The status.
using address_each_fn = bool (*)(void *context, const sockaddr *address);
int lookup_addresses_wait(resolver *resolver, const char *name, address_each_fn each,
                          void *context);

// The name a reverse lookup through the resolver's servers finds for an
// IPv4 or IPv6 address, into name (cut to size - 1 characters). The status:
// NOT_FOUND for an address of another family.
int lookup_name_wait(resolver *resolver, const sockaddr *address, char *name, std::size_t size);

// The server the channel asks first (its port as configured, 53 by
// default): 0, or -ENOENT when it has none (-EINVAL for a null resolver).
int resolver_first_server(const resolver *resolver, sockaddr_storage *address);

// What the channel was given for each try and the rounds of tries
// (resolv.conf's timeout and attempts, as read here).
int resolver_configured_times(const resolver *resolver, resolver_times *times);

} // namespace diag
