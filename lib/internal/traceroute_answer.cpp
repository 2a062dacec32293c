// Recognising the ICMP answer to a traceroute probe.
#include "diag/traceroute_answer.h"

#include "diag/echo.h"

#include <cstring>
#include <netinet/in.h>

namespace diag {

int traceroute_answer_type(std::span<const unsigned char> datagram, const udp_probe_id &probe)
{
    constexpr std::uint8_t kDestinationUnreachable = 3;
    constexpr std::uint8_t kTimeExceeded = 11;

    icmp4_message message;
    if (!parse_icmp4(datagram, message) ||
        (message.type != kDestinationUnreachable && message.type != kTimeExceeded))
        return -1;
    // The quote holds the offending IPv4 header and at least the 8 bytes
    // behind it, which for our probes is the whole UDP header.
    ipv4_quote quote;
    if (!parse_icmp4_error_quote(message, quote) || quote.protocol != IPPROTO_UDP ||
        quote.destination.s_addr != probe.destination)
        return -1;
    if (std::memcmp(quote.transport.data(), &probe.source_port, 2) != 0 ||
        std::memcmp(quote.transport.data() + 2, &probe.destination_port, 2) != 0)
        return -1;
    return message.type;
}

} // namespace diag
