/*
 * Builds, compares and changes the port of socket addresses held in the family-neutral
 * sockaddr_storage, and installs ICMP type filters through the caller's system-call table. The
 * address helpers choose the concrete layout by ss_family and return new values, while the filters
 * hand back the result of setsockopt.
 */
#include "diag/probe_socket.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/icmp6.h>

namespace diag {

sockaddr_storage ipv4_address(in_addr address)
{
    sockaddr_storage s{};
    auto &in = reinterpret_cast<sockaddr_in &>(s);
    in.sin_family = AF_INET;
    in.sin_addr = address;
    return s;
}

// Ports and IPv6 scope ids take no part, so fe80::1 on two interfaces counts as one host. Two
// addresses of an unset family never match.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return as_in(a).sin_addr.s_addr == as_in(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&as_in6(a).sin6_addr, &as_in6(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

socklen_t length_of(const sockaddr_storage &s)
{
    return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

sockaddr_storage with_port(const sockaddr_storage &destination, std::uint16_t port)
{
    sockaddr_storage s = destination;
    if (s.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(s).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in &>(s).sin_port = htons(port);
    return s;
}

// <linux/icmp.h> clashes with <netinet/ip_icmp.h>: its option and record are
// spelt out here. A set bit blocks that type.
int filter_icmp4(const probe_sys &sys, int fd, std::uint32_t passed)
{
    constexpr int kSolRaw = 255;
    constexpr int kIcmpFilter = 1;
    // One bit per type: passed 0x801 lets types 0 and 11 through and becomes blocked 0xfffff7fe.
    struct {
        std::uint32_t blocked;
    } filter{~passed};
    return sys.setsockopt(sys.self, fd, kSolRaw, kIcmpFilter, &filter, sizeof filter);
}

int filter_icmp6(const probe_sys &sys, int fd, std::initializer_list<int> passed)
{
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (int type : passed)
        ICMP6_FILTER_SETPASS(type, &filter);
    return sys.setsockopt(sys.self, fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
}

} // namespace diag
