// Host lookups on the daemon's loop.
#pragma once

#include "diag/resolve.h"

#include <sys/socket.h>

#define DIAG_LOOKUP_NOT_FOUND 1
#define DIAG_LOOKUP_FAILED 2
#define DIAG_LOOKUP_CANCELED 3

namespace diag {

using host_lookup_fn = void (*)(void *context, int status, const sockaddr_storage *address);
struct host_lookup;

host_lookup *lookup_host(const char *host, family_rule rule, host_lookup_fn done, void *context);
void lookup_cancel(host_lookup *lookup);
void lookups_end_all();

} // namespace diag
