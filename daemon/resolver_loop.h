// Host lookups on the daemon's loop. One resolver channel serves the whole
// daemon, many lookups at once: it is opened at the first lookup and opened
// anew, once no lookup is in flight, when resolv.conf has changed (its
// mtime, checked at each new lookup). Its descriptors are uloop_fds and its
// next time-out a uloop_timeout: nothing here waits, so a silent DNS server
// holds only the lookups that asked it, never the loop.
//
// The lookup policy, the family rules and the statuses are the library's
// (diag/resolver.h): the same for the daemon and the library's routines.
#pragma once

#include "diag/resolver.h"

namespace diag {

struct host_lookup; // opaque

// Starts a lookup on the loop. done runs exactly once, always from the loop,
// never from within lookup_host itself (a literal completes on the next loop
// turn). nullptr when it cannot start (then done never runs): no memory, no
// channel, or lookups_end_all is running. A done callback may start or
// cancel other lookups; its own lookup is gone once it runs.
host_lookup *lookup_host(const char *host, family_rule rule, host_lookup_fn done, void *context);
// Starts a reverse lookup of an address on the loop, as lookup_host does: done
// runs exactly once, always from the loop, with the name found (or a status
// without one). It is cancelled and ended like the others.
host_lookup *lookup_name(const sockaddr_storage &address, name_lookup_fn done, void *context);

// Forgets a lookup whose done has not run: done will not run for it. Null
// is ignored.
void lookup_cancel(host_lookup *lookup);
// Ends every pending lookup now: each done runs with DIAG_LOOKUP_CANCELED
// before this returns (lookups it starts are refused), and the channel is
// closed with its descriptors. A later lookup opens a new one.
void lookups_end_all();

// Where the next channel takes its configuration: resolv_conf (null:
// /etc/resolv.conf) and, when servers is not null, those servers in place
// of the file's ("address[:port],..."). The present channel is replaced once
// no lookup is in flight. The daemon keeps the defaults; tests point it at
// servers of their own.
void lookups_configure(const char *resolv_conf, const char *servers);

} // namespace diag
