/*
 * Selects the raw address bytes by family and has inet_ntop write them into the caller's buffer,
 * which holds an empty string if the family or conversion fails.
 */
#include "diag/address.h"

#include <arpa/inet.h>

namespace diag {

const char *address_text(const sockaddr_storage &address, address_text_buffer &text)
{
    text[0] = '\0';
    const void *bytes = nullptr;
    if (address.ss_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in &>(address).sin_addr;
    else if (address.ss_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
    if (bytes && !inet_ntop(address.ss_family, bytes, text, sizeof text))
        text[0] = '\0';
    return text;
}

} // namespace diag
