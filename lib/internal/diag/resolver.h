// The resolver: host lookups on a c-ares channel that never waits itself.
//
// One resolver is one channel: one configuration (servers, search list,
// time-outs and attempts) and any number of lookups at once. Like the probe
// engine it leaves the waiting to a driver: the driver is told which
// descriptors to watch (watch callback) and asks when the next time-out is
// due (resolver_timeout_ms); it calls resolver_process when a descriptor is
// ready or the time has come. Two drivers: the blocking runner for the
// library's synchronous routines (diag/resolver_wait.h) and the daemon's loop
// (daemon/resolver_loop.h). Nothing here touches the C library's resolver
// state, so glibc and musl behave alike.
//
// The lookup policy lives here, for both drivers ("IPv4, else IPv6"):
//   family_rule::any   a dotted IPv4 address (inet_aton's forms) or a name
//                      with an IPv4 address gives IPv4; otherwise an IPv6
//                      address (a zone may follow: fe80::1%eth0, kept as
//                      sin6_scope_id) or a name with IPv6 addresses only
//                      gives IPv6;
//   family_rule::ipv4  IPv4 only: a dotted address or a name's first IPv4;
//   family_rule::ipv6  IPv6 only: an IPv6 address or a name's first IPv6.
// A literal is never sent to a server. A name is looked up in the hosts file
// first, then through the servers (c-ares lookups "fb", whatever the
// nsswitch.conf of the machine says; musl has no nsswitch either). The first
// address of the wanted family is taken in the order the answer gives. For
// any, the A and AAAA queries leave together and an IPv4 address ends the
// lookup without waiting for the AAAA answer (a server that drops AAAA
// queries holds no IPv4 lookup); a name without one waits for both.
//
// Configuration. The channel reads resolv.conf (servers, search, domain,
// ndots). c-ares 1.18 does not read "options timeout:N attempts:N" (it knows
// only retrans:/retry:), so those two are read here and handed to it: each
// try waits timeout (c-ares doubles it on each later round over the
// servers), attempts rounds at most. Without them: 5 s and 2 attempts, the C
// library's defaults (glibc's and musl's), not c-ares's own 5 s and 4.
#pragma once

#include "diag/shared_entry.h"

#include <cstdint>
#include <memory>
#include <sys/socket.h>

// A lookup's status, as its done callback gets it.
#define DIAG_LOOKUP_FOUND 0
// No address of the wanted family: unknown name, no such record, a literal
// of the other family, an IPv6 zone that names no interface.
#define DIAG_LOOKUP_NOT_FOUND 1
// The resolver failed: the servers were silent or refused, out of memory...
#define DIAG_LOOKUP_FAILED 2
// Ended before an answer: resolver_cancel_all, resolver_close (the daemon's
// lookups_end_all at shutdown).
#define DIAG_LOOKUP_CANCELED 3

namespace diag {

enum class family_rule {
    any,  // IPv4, else IPv6
    ipv4, // IPv4 only
    ipv6, // IPv6 only
};

// address is the address found (its port 0) when status is DIAG_LOOKUP_FOUND,
// else null; it is valid during the call.
using host_lookup_fn = void (*)(void *context, int status, const sockaddr_storage *address);

// Told whenever the channel starts, changes or stops watching a descriptor:
// readable and writable both false means stop watching it.
using resolver_watch_fn = void (*)(void *context, int fd, bool readable, bool writable);

struct resolver; // opaque: one c-ares channel and its lookups

// Opens a channel configured from resolv_conf (null: /etc/resolv.conf). When
// servers is not null it replaces the file's servers: "address[:port],..."
// ("[address]:port" for IPv6). watch may be null (the blocking runner keeps
// its own account of the descriptors). Null when the channel cannot be
// made; *error (when error is not null) is then a negated errno.
DIAG_SHARED_ENTRY resolver *resolver_open(const char *resolv_conf, const char *servers,
                                          resolver_watch_fn watch, void *context, int *error);
// Ends every pending lookup (each done runs with DIAG_LOOKUP_CANCELED before
// this returns; none may use this resolver), lets go of its descriptors
// (the watch callback is told) and frees it. Null is ignored.
DIAG_SHARED_ENTRY void resolver_close(resolver *resolver);

// Starts a lookup. done runs exactly once: from resolver_process,
// resolver_cancel_all or resolver_close, or before resolver_lookup returns
// (a literal, a hosts-file entry, a name c-ares refuses at once). 0, or a
// negated errno when it cannot start (done then never runs).
DIAG_SHARED_ENTRY int resolver_lookup(resolver *resolver, const char *host, family_rule rule,
                                      host_lookup_fn done, void *context);
// The name a reverse lookup finds for an address (hosts file, then the
// servers): status DIAG_LOOKUP_FOUND with the name, else null. It is valid
// during the call.
using name_lookup_fn = void (*)(void *context, int status, const char *name);

// Starts a reverse lookup of an IPv4 or IPv6 address, like resolver_lookup:
// done runs exactly once. 0, or a negated errno (-EAFNOSUPPORT for another
// family) when it cannot start.
DIAG_SHARED_ENTRY int resolver_name(resolver *resolver, const sockaddr *address, name_lookup_fn done,
                                    void *context);

// Lookups started whose done has not run.
DIAG_SHARED_ENTRY int resolver_pending(const resolver *resolver);

// Milliseconds until the next time-out (0: due now), rounded up; -1 when
// nothing waits on a time.
DIAG_SHARED_ENTRY std::int64_t resolver_timeout_ms(resolver *resolver);
// Reads what readable_fd has, writes what writable_fd may take (each -1 when
// not ready) and handles what time-outs are due. done callbacks run from here.
DIAG_SHARED_ENTRY void resolver_process(resolver *resolver, int readable_fd, int writable_fd);
// Ends every pending lookup now: each done runs with DIAG_LOOKUP_CANCELED
// before this returns. Lookups started from those callbacks go on.
DIAG_SHARED_ENTRY void resolver_cancel_all(resolver *resolver);

struct resolver_closer {
    void operator()(resolver *resolver) const { resolver_close(resolver); }
};
using unique_resolver = std::unique_ptr<resolver, resolver_closer>;

} // namespace diag
