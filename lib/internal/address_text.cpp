/*
 * Formats a socket address given by pointer into the caller's array, with null accepted.
 */
#include "diag/address_text.h"

#include <arpa/inet.h>

namespace diag {

const char *address_text(const sockaddr *address, char (&text)[kAddressTextSize])
{
    text[0] = '\0';
    const void *bytes = nullptr;
    if (address && address->sa_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
    else if (address && address->sa_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    // A null address leaves bytes null, so the short-circuit keeps address from being dereferenced
    // here.
    if (bytes && !inet_ntop(address->sa_family, bytes, text, sizeof text))
        text[0] = '\0';
    return text;
}

} // namespace diag
