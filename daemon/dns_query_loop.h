// Direct DNS channels (diag/dns_query.h) on the daemon's loop: each one a
// server, a time-out and a device of its own, as one NS lookup run asks for,
// beside the daemon's shared lookup channel (resolver_loop.h). Its
// descriptors are uloop_fds and its next time-out a uloop_timeout: a
// silent server holds only the queries that asked it, never the loop.
#pragma once

#include "diag/dns_query.h"

#include <cstddef>
#include <sys/socket.h>

namespace diag {

struct dns_loop; // opaque: one direct channel and its queries

// Opens a channel on the loop; null when it cannot be made (*error, when
// not null, is then a negated errno).
dns_loop *dns_loop_open(const dns_channel_config &config, int *error);
// Closes the channel with its descriptors. Every query whose done has not
// run is forgotten: done never runs for it, not even from here. Null is
// ignored. A done callback may close its own channel.
void dns_loop_close(dns_loop *loop);

// Asks the channel's server (resolver_query). done runs exactly once, always
// from the loop, never from within dns_loop_query. 0, or a negated errno
// when it cannot start (done then never runs).
int dns_loop_query(dns_loop *loop, const char *name, dns_type type, dns_query_fn done, void *context);

// The server the channel asks (resolver_server_asked).
int dns_loop_server(const dns_loop *loop, sockaddr_storage *address);
// The name to ask for host (resolver_qualify_name).
int dns_loop_qualify(const dns_loop *loop, const char *host, char *out, std::size_t size);

} // namespace diag
