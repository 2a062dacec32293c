/*
 * Makes the decisions of a lookup that need no channel: whether the host text is already an
 * address, whether that address suits the wanted family, which node of a c-ares result to take,
 * and which DIAG_LOOKUP code a c-ares status becomes. A literal passes through parse_host_literal
 * and then literal_status; a resolved name passes through lookup_status and then pick_address. No
 * state is kept between calls, and addresses go into the caller's storage.
 */
#include "diag/resolver_policy.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace diag {

namespace {

// An interface name, or its index as a number (what "ping fe80::1%2" means).
bool parse_zone(const char *zone, std::uint32_t &scope)
{
    // An empty zone has to be refused first: strspn and strlen would both give 0, and "fe80::1%"
    // would pass as index 0.
    if (*zone == '\0')
        return false;
    if (std::strspn(zone, "0123456789") == std::strlen(zone)) {
        char *end = nullptr;
        unsigned long long number = std::strtoull(zone, &end, 10);
        // On overflow strtoull returns ULLONG_MAX, so a number too long even for 64 bits is
        // refused here too.
        if (number > UINT32_MAX)
            return false;
        scope = static_cast<std::uint32_t>(number);
        return true;
    }
    scope = if_nametoindex(zone);
    return scope != 0;
}

literal_kind parse_ipv6(const char *host, sockaddr_storage &address)
{
    const char *percent = std::strchr(host, '%');
    std::size_t length = percent ? static_cast<std::size_t>(percent - host) : std::strlen(host);
    char bare[INET6_ADDRSTRLEN];
    if (length == 0 || length >= sizeof bare)
        return literal_kind::none;
    std::memcpy(bare, host, length);
    bare[length] = '\0';
    in6_addr bytes{};
    if (inet_pton(AF_INET6, bare, &bytes) != 1)
        return literal_kind::none;
    std::uint32_t scope = 0;
    // The zone counts only after a valid IPv6 part: "fe80::1%" is bad and ends the lookup, while
    // "host%1" has already left as none.
    if (percent && !parse_zone(percent + 1, scope))
        return literal_kind::bad;
    address = {};
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = bytes;
    in6.sin6_scope_id = scope;
    return literal_kind::address;
}

} // namespace

literal_kind parse_host_literal(const char *host, sockaddr_storage &address)
{
    // glibc's inet_aton takes "1.2.3.4 anything" for 1.2.3.4, musl's does
    // not: a text with a blank is a name on both (and no name c-ares takes).
    if (std::strpbrk(host, " \t\r\n"))
        return literal_kind::none;
    in_addr bytes{};
    if (inet_aton(host, &bytes)) {
        address = {};
        auto &in = reinterpret_cast<sockaddr_in &>(address);
        in.sin_family = AF_INET;
        in.sin_addr = bytes;
        return literal_kind::address;
    }
    return parse_ipv6(host, address);
}

int literal_status(const sockaddr_storage &literal, family_rule rule)
{
    bool taken = rule == family_rule::any ||
                 (rule == family_rule::ipv4 && literal.ss_family == AF_INET) ||
                 (rule == family_rule::ipv6 && literal.ss_family == AF_INET6);
    return taken ? DIAG_LOOKUP_FOUND : DIAG_LOOKUP_NOT_FOUND;
}

int rule_family(family_rule rule)
{
    switch (rule) {
    case family_rule::ipv4:
        return AF_INET;
    case family_rule::ipv6:
        return AF_INET6;
    case family_rule::any:
        break;
    }
    return AF_UNSPEC;
}

namespace {

const ares_addrinfo_node *first_of(const ares_addrinfo_node *nodes, int family)
{
    for (const ares_addrinfo_node *node = nodes; node; node = node->ai_next)
        if (node->ai_family == family && node->ai_addr)
            return node;
    return nullptr;
}

bool copy_address(const ares_addrinfo_node *node, sockaddr_storage &address)
{
    std::size_t length = node->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // A node shorter than its family's structure is refused, as the copy would read past its end.
    // pick_address then reports not found without trying a later node.
    if (node->ai_addrlen < length)
        return false;
    address = {};
    std::memcpy(&address, node->ai_addr, length);
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(address).sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = 0;
    return true;
}

} // namespace

int pick_address(const ares_addrinfo_node *nodes, family_rule rule, sockaddr_storage &address)
{
    const ares_addrinfo_node *node = nullptr;
    // For any, IPv4 wins wherever it stands in the list: an AAAA node followed by an A node gives
    // the A address.
    if (rule != family_rule::ipv6)
        node = first_of(nodes, AF_INET);
    if (!node && rule != family_rule::ipv4)
        node = first_of(nodes, AF_INET6);
    return node && copy_address(node, address) ? DIAG_LOOKUP_FOUND : DIAG_LOOKUP_NOT_FOUND;
}

int lookup_status(int ares_status)
{
    switch (ares_status) {
    case ARES_SUCCESS:
        return DIAG_LOOKUP_FOUND;
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
        return DIAG_LOOKUP_NOT_FOUND;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
        return DIAG_LOOKUP_CANCELED;
    default:
        return DIAG_LOOKUP_FAILED;
    }
}

} // namespace diag
