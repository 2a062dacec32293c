// Recognising the ICMP answer to a traceroute probe among everything a raw
// ICMP socket receives (echo traffic of other programs, late answers, ...).
#pragma once

#include <cstdint>
#include <span>

namespace diag {

// What identifies our UDP probes inside the datagram an ICMP error quotes.
// All fields in network byte order, as they appear on the wire.
struct udp_probe_id {
    uint32_t destination;
    uint16_t source_port;
    uint16_t destination_port;
};

// The ICMP type (3 destination unreachable, 11 time exceeded) when datagram,
// an IPv4 datagram as read from a raw ICMP socket, is an ICMP error quoting
// one of our probes; -1 for anything else, including truncated datagrams.
int traceroute_answer_type(std::span<const unsigned char> datagram, const udp_probe_id &probe);

} // namespace diag
