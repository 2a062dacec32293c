// Socket addresses as text: the one conversion every front end and record uses.
#pragma once

#include "diag/shared_entry.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace diag {

using address_text_buffer = char[INET6_ADDRSTRLEN];

// The numeric text of an IPv4 or IPv6 socket address (no zone, no port);
// "" for any other family. Returns text.
DIAG_SHARED_ENTRY const char *address_text(const sockaddr_storage &address, address_text_buffer &text);

} // namespace diag
