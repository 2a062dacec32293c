// The numeric text of a socket address, the one form every status line,
// event and record shows.
#pragma once

#include "diag/shared_entry.h"

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

namespace diag {

inline constexpr std::size_t kAddressTextSize = INET6_ADDRSTRLEN;
using address_text_buffer = char[kAddressTextSize];

// Writes the numeric text of an IPv4 or IPv6 address ("203.0.113.7",
// "2001:db8::7"; no port, no zone) and returns text.data(); any other family
// (or a null address) gives "". A plain array at the seam with the daemon:
// no layout of a class crosses it.
DIAG_SHARED_ENTRY const char *address_text(const sockaddr *address, char (&text)[kAddressTextSize]);
inline const char *address_text(const sockaddr_storage &address, char (&text)[kAddressTextSize])
{
    return address_text(reinterpret_cast<const sockaddr *>(&address), text);
}

} // namespace diag
