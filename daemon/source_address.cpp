/*
 * Finds the local IPv4 address used towards a destination by connecting an unbound UDP socket and
 * reading back the address the kernel assigned to it.
 */
#include "source_address.h"

#include "diag/unique.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

namespace diag {

int source_address_towards(const in_addr &destination, char *out, std::size_t size)
{
    if (!out || size == 0)
        return -EINVAL;
    // Cleared first, so each error return below leaves an empty string.
    out[0] = '\0';
    unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9); // any port: connect only looks the route up
    to.sin_addr = destination;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        return -errno;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return -errno;
    if (!::inet_ntop(AF_INET, &local.sin_addr, out, static_cast<socklen_t>(size))) {
        out[0] = '\0';
        return -ENOSPC;
    }
    return 0;
}

} // namespace diag
