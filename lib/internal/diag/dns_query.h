// Raw DNS queries to one server, for the NS lookup diagnostic: the response
// itself (RCODE, AA bit, CNAME chain, addresses) rather than the lookup
// policy's one address.
//
// A direct channel is a resolver (diag/resolver.h) with exactly one server,
// one try per query and the caller's time-out, driven like any other
// (watch callback, resolver_timeout_ms, resolver_process, resolver_close).
// What it never does, unlike a lookup:
//   - read the hosts file: ares_query asks the server and nothing else;
//   - try again or elsewhere: SERVFAIL and REFUSED arrive as answered
//     (ARES_FLAG_NOCHECKRESP), a silent server ends the query after the
//     time-out (one try of timeout_ms);
//   - search: the name is asked as given (resolver_qualify_name gives the
//     system's domain to a bare name first).
// The channel's UDP socket is connected, so an ICMP port or host
// unreachable ends the query at once (c-ares 1.18: ARES_ECONNREFUSED) as
// DIAG_QUERY_UNREACHABLE. Linux reports that error on the next call on the
// socket, which could be another query's send: keep one query in flight on
// a channel (one channel per record type) so each sees its own.
#pragma once

#include "diag/dns_answer.h"
#include "diag/resolver.h"
#include "diag/shared_entry.h"

#include <cstdint>
#include <net/if.h>
#include <sys/socket.h>

// A query's status, as its done callback gets it.
#define DIAG_QUERY_ANSWERED 0    // a response came: the answer holds it
#define DIAG_QUERY_TIMED_OUT 1   // nothing came within the time-out
#define DIAG_QUERY_UNREACHABLE 2 // the server cannot be reached: port or host unreachable, no route
#define DIAG_QUERY_FAILED 3      // nothing asked: a name that cannot be sent, no memory
#define DIAG_QUERY_CANCELED 4    // resolver_cancel_all, resolver_close

namespace diag {

struct dns_channel_config {
    // Where the system's servers and domain are read: null for /etc/resolv.conf.
    const char *resolv_conf;
    // The server, its port 0 for 53. AF_UNSPEC: the first server of
    // resolv_conf (the C libraries' default, 127.0.0.1, without one).
    sockaddr_storage server;
    // The device the queries leave by (SO_BINDTODEVICE), "" for the routing
    // table's choice. An IPv6 server with a zone and no device leaves by
    // the zone's. c-ares ignores a device the kernel refuses: check it first.
    char device[IFNAMSIZ];
    std::uint32_t timeout_ms; // the wait for each response, at least 1
};

struct dns_reply {
    int status;               // DIAG_QUERY_*
    // From the query's start to when the channel read its response (the
    // driver's wake-up, not the kernel's stamp: within the loop's lag); 0
    // without one.
    std::int64_t response_us;
    dns_answer answer;        // DIAG_QUERY_ANSWERED only
};

// The reply is valid during the call.
using dns_query_fn = void (*)(void *context, const dns_reply &reply);

// Opens a direct channel. Null when it cannot be made; *error (when not
// null) is then a negated errno (-EINVAL for a server of another family).
DIAG_SHARED_ENTRY resolver *resolver_open_direct(const dns_channel_config &config, resolver_watch_fn watch,
                                                 void *context, int *error);

// Asks the channel's server for the records of type of name, as given.
// done runs exactly once: from resolver_process, resolver_cancel_all or
// resolver_close, or before resolver_query returns (a name that cannot be
// sent, a socket that cannot be opened or connected). 0, or a negated errno
// when it cannot start (done then never runs).
DIAG_SHARED_ENTRY int resolver_query(resolver *resolver, const char *name, dns_type type, dns_query_fn done,
                                     void *context);

// The server the channel asks, its port included: 0, -ENOENT without one.
DIAG_SHARED_ENTRY int resolver_server_asked(const resolver *resolver, sockaddr_storage *address);

// The name to ask for host, into out: a name with a dot is fully qualified
// and kept (without a trailing dot); a bare name gets the system's domain
// (resolv.conf's domain or first search entry; else the host name's) when
// there is one. The length, or -ENAMETOOLONG (out empty) when it does not
// fit size.
DIAG_SHARED_ENTRY int resolver_qualify_name(const resolver *resolver, const char *host, char *out,
                                            std::size_t size);

} // namespace diag
