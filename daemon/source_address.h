// The address the kernel gives packets that leave for a destination, taken
// from the route lookup of a connected datagram socket: nothing is sent.
#pragma once

#include <cstddef>
#include <netinet/in.h>

namespace diag {

// Dotted text into out (INET_ADDRSTRLEN is enough). 0, or a negated errno
// (-ENETUNREACH and the like for a host without a route), out left empty.
int source_address_towards(const in_addr &destination, char *out, std::size_t size);

} // namespace diag
