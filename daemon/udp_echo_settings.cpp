/*
 * Parses the source filter from text into a family and raw address bytes, and compares a
 * datagram's sender with it in the same form. Both sides reduce an IPv4-mapped IPv6 address to
 * plain IPv4, so an IPv4 filter matches whichever socket family delivered the sender. The
 * remaining functions supply default settings, compare two sets for socket reuse and check
 * interface names. No state is kept between calls.
 */
#include "udp_echo_settings.h"

#include "tr181_arguments.h"

#include <arpa/inet.h>
#include <cstring>

namespace diag {

udp_echo_settings udp_echo_default_settings()
{
    return udp_echo_settings{
        .enable = false,
        .interface = {},
        .source_ip = {},
        .udp_port = kUdpEchoDefaultPort,
        .echo_plus_enabled = false,
    };
}

bool udp_echo_same_socket(const udp_echo_settings &a, const udp_echo_settings &b)
{
    return a.udp_port == b.udp_port && std::strcmp(a.interface, b.interface) == 0;
}

bool udp_echo_interface_acceptable(const char *name, bool must_exist)
{
    if (name[0] == '\0')
        return true;
    return tr181_interface_is_device_name(name) && (!must_exist || ::if_nametoindex(name) != 0);
}

namespace {

bool ipv4_mapped(const uint8_t *a)
{
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

// The sender in the filter's terms: IPv4 whether it came over an IPv4
// socket or as a mapped address over the dual-stack one.
udp_echo_source sender_of(const sockaddr_storage &from)
{
    udp_echo_source s{};
    if (from.ss_family == AF_INET) {
        s.family = AF_INET;
        std::memcpy(s.address, &reinterpret_cast<const sockaddr_in &>(from).sin_addr, 4);
    } else if (from.ss_family == AF_INET6) {
        const uint8_t *a = reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr.s6_addr;
        if (ipv4_mapped(a)) {
            s.family = AF_INET;
            std::memcpy(s.address, a + 12, 4);
        } else {
            s.family = AF_INET6;
            std::memcpy(s.address, a, 16);
        }
    }
    return s;
}

} // namespace

bool udp_echo_source_parse(const char *text, udp_echo_source *out)
{
    // Looks at no more than 46 bytes, so a text of 46 or more characters is refused without
    // searching for its end.
    const std::size_t length = ::strnlen(text, kUdpEchoAddressMaxLength + 1);
    if (length > kUdpEchoAddressMaxLength)
        return false;
    udp_echo_source parsed{};
    if (length == 0) {
        parsed.family = AF_UNSPEC;
    } else if (::inet_pton(AF_INET, text, parsed.address) == 1) {
        parsed.family = AF_INET;
    } else if (::inet_pton(AF_INET6, text, parsed.address) == 1) {
        parsed.family = AF_INET6;
        if (ipv4_mapped(parsed.address)) {
            parsed.family = AF_INET;
            std::memmove(parsed.address, parsed.address + 12, 4);
            std::memset(parsed.address + 4, 0, 12);
        }
    } else {
        return false;
    }
    *out = parsed;
    return true;
}

bool udp_echo_source_allows(const udp_echo_source &filter, const sockaddr_storage &from)
{
    if (filter.family == AF_UNSPEC)
        return true;
    const udp_echo_source sender = sender_of(from);
    const std::size_t size = filter.family == AF_INET ? 4 : 16;
    // A sender of neither family keeps family 0 (AF_UNSPEC) from sender_of(); it matches nothing
    // here, since an AF_UNSPEC filter has already returned.
    return sender.family == filter.family && std::memcmp(sender.address, filter.address, size) == 0;
}

} // namespace diag
