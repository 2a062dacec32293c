#include "diag/resolve.h"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace diag {

namespace {

// gethostbyname, as the routines always resolved IPv4: hosts file and DNS.
int resolve4(const char *host, sockaddr_storage &address)
{
    const hostent *entry = ::gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0] ||
        entry->h_length != static_cast<int>(sizeof(in_addr)))
        return -1;
    auto &in = reinterpret_cast<sockaddr_in &>(address);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, entry->h_addr_list[0], sizeof in.sin_addr);
    return 0;
}

struct addrinfo_list {
    addrinfo *head = nullptr;
    ~addrinfo_list()
    {
        if (head)
            ::freeaddrinfo(head);
    }
};

int resolve6(const char *host, sockaddr_storage &address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo_list found;
    if (::getaddrinfo(host, nullptr, &hints, &found.head) != 0 || !found.head ||
        found.head->ai_family != AF_INET6 || found.head->ai_addrlen != sizeof(sockaddr_in6))
        return -1;
    std::memcpy(&address, found.head->ai_addr, sizeof(sockaddr_in6));
    reinterpret_cast<sockaddr_in6 &>(address).sin6_port = 0;
    return 0;
}

} // namespace

int resolve_host(const char *host, family_rule rule, sockaddr_storage &address)
{
    address = {};
    if (!host)
        return -1;
    if (rule != family_rule::ipv6 && resolve4(host, address) == 0)
        return 0;
    address = {};
    if (rule != family_rule::ipv4 && resolve6(host, address) == 0)
        return 0;
    address = {};
    return -1;
}

} // namespace diag
