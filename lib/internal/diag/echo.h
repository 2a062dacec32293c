// ICMP echo probes of the probe engine: the Internet checksum, echo request
// building, and matching what a raw socket delivers to the probe it answers.
//
// A raw ICMP socket sees every ICMP message that reaches the host: other
// processes' echo traffic, routers' errors for other probes, and our own
// request when the destination is local. Nothing here trusts a datagram's
// claims about its own length; every byte read is checked against the bytes
// actually received.
//
// Guarantees, function by function:
//
//   internet_checksum(bytes)
//     RFC 1071 checksum of any number of bytes (an odd last byte is the high
//     half of a final word). Returned in host order: store it with htons().
//     An empty span gives 0xffff. A message with its checksum in place
//     checksums to 0.
//
//   build_echo_request(out, identifier, sequence, payload_size)
//   build_echo6_request(out, identifier, sequence, payload_size)
//     Write an echo request of exactly echo_header_size + payload_size bytes
//     at the front of out: type 8 (IPv4) or 128 (IPv6), code 0, identifier and
//     sequence in network order, a zero payload. The IPv4 form carries its
//     checksum over all of it; the IPv6 form leaves the checksum 0 for the
//     kernel (IPV6_CHECKSUM). Return the request's bytes, or an empty span
//     (out untouched) when out is too small. Bytes of out after the request
//     are not touched.
//   build_echo_request(out, identifier, sequence, payload)
//   build_echo6_request(out, identifier, sequence, payload)
//     The same with the given payload bytes (which may already sit in place
//     at out + echo_header_size).
//
//   classify_echo4(datagram, probe) -> echo_answer
//     datagram is what recv*() gave on a raw IPv4 ICMP socket (IPv4 header
//     first), cut to the received length. Verdict reply: an echo reply from
//     probe.destination carrying probe.identifier and probe.sequence. Verdict
//     error: an ICMP error (3, 4, 5, 11, 12) whose quote is an ICMP echo
//     request to probe.destination with our identifier and sequence. Anything
//     else, including our own looped-back request, truncated or malformed
//     datagrams and IPv4 headers with a bad IHL, is skip. type/code/source/
//     destination are the answer's own (outer) ones and are valid only when
//     the verdict is not skip; so is message, the ICMP message itself.
//     Identity only: whether a reply carries back what the probe carried is
//     echoes_request's to say.
//
//   match_echo6(message, sender, probe) -> echo_answer
//     message is what recv*() gave on a raw ICMPv6 socket (no IPv6 header).
//     Verdict reply: type 129 from probe.destination with our identifier and
//     sequence. Verdict error: type 1..4 whose quoted IPv6 header has next
//     header ICMPv6 and our destination, followed by our echo request (128,
//     identifier, sequence). Anything else is skip. message is the whole
//     message when the verdict is not skip.
//
//   echoes_request(reply, request, verify_checksum)
//     reply is the ICMP(v6) message of an echo reply, request the echo
//     request it answers as it was sent. True when the reply is exactly as
//     long and carries the same payload, and, with verify_checksum, its
//     checksum verifies. IPv4 wants verify_checksum: Linux checks no ICMP
//     checksum for a raw socket. IPv6 does not: a raw ICMPv6 socket gets
//     only messages whose checksum the kernel has verified (its checksum
//     option is always on for ICMPv6). An error quotes only 8 bytes of the
//     request (RFC 792): its payload cannot be checked.
//
//   random_bytes(out)
//     Fills out from the kernel's random source: getrandom(2) without
//     waiting, else /dev/urandom (a kernel before 3.17 has no getrandom; one
//     whose pool is not ready yet, early in boot, refuses to give without
//     waiting). 0, or a negated errno (out then unspecified).
//
//   random_identifier(in_use)
//     A random 16-bit echo identifier that is not in in_use (the
//     identifiers of runs still going). When every draw is taken, the next
//     free value after the last draw; when none is free, a draw. Without
//     random bytes from the kernel the monotonic clock stands in.
//
//   parse_icmp4(datagram, out) / parse_icmp4_error_quote(message, out)
//     The layers underneath classify_echo4, for other probe kinds (UDP): the
//     first checks the IPv4 header and yields the ICMP message in it; the
//     second, for an ICMP error only, yields the quoted IPv4 header and at
//     least the 8 transport bytes that follow it. Both return false, and leave
//     out unspecified, for anything malformed or truncated.
#pragma once

#include "diag/shared_entry.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

namespace diag {

constexpr std::size_t echo_header_size = 8;
constexpr std::size_t ipv4_min_header = 20;
constexpr std::size_t ipv4_max_header = 60;
constexpr std::size_t ipv6_header_size = 40;
// Largest payloads after the echo header: 65535 - 20 - 8 and 65535 - 8.
constexpr int echo4_max_payload = 65507;
constexpr int echo6_max_payload = 65527;

constexpr std::uint8_t icmp_echo_reply = 0;
constexpr std::uint8_t icmp_echo_request = 8;
constexpr std::uint8_t icmp6_echo_request = 128;
constexpr std::uint8_t icmp6_echo_reply = 129;

// Room for one answer to an IPv4 echo request of payload_size bytes: the
// largest IPv4 header plus the larger of an echo reply (8 + payload) and an
// error (8 + the quoted request's largest header + 8).
constexpr std::size_t echo4_receive_room(std::size_t payload_size)
{
    std::size_t reply = echo_header_size + payload_size;
    std::size_t error = echo_header_size + ipv4_max_header + echo_header_size;
    return ipv4_max_header + (reply > error ? reply : error);
}

std::uint16_t internet_checksum(std::span<const unsigned char> bytes);

std::span<unsigned char> build_echo_request(std::span<unsigned char> out, std::uint16_t identifier,
                                            std::uint16_t sequence, std::size_t payload_size);
std::span<unsigned char> build_echo6_request(std::span<unsigned char> out, std::uint16_t identifier,
                                             std::uint16_t sequence, std::size_t payload_size);
std::span<unsigned char> build_echo_request(std::span<unsigned char> out, std::uint16_t identifier,
                                            std::uint16_t sequence, std::span<const unsigned char> payload);
std::span<unsigned char> build_echo6_request(std::span<unsigned char> out, std::uint16_t identifier,
                                             std::uint16_t sequence, std::span<const unsigned char> payload);

struct echo_probe {
    in_addr destination;     // network order, as in sockaddr_in
    std::uint16_t identifier; // host order
    std::uint16_t sequence;   // host order
    std::size_t payload_size;
};

struct echo6_probe {
    in6_addr destination;
    std::uint16_t identifier; // host order
    std::uint16_t sequence;   // host order
};

enum class echo_verdict { skip, reply, error };

struct echo_answer {
    echo_verdict verdict = echo_verdict::skip;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    in_addr source{};      // IPv4 answers only: the outer header's addresses
    in_addr destination{};
    std::span<const unsigned char> message; // the ICMP(v6) message, header included
};

echo_answer classify_echo4(std::span<const unsigned char> datagram, const echo_probe &probe);
echo_answer match_echo6(std::span<const unsigned char> message, const in6_addr &sender,
                        const echo6_probe &probe);
bool echoes_request(std::span<const unsigned char> reply, std::span<const unsigned char> request,
                    bool verify_checksum);

int random_bytes(std::span<unsigned char> out);
DIAG_SHARED_ENTRY std::uint16_t random_identifier(std::span<const std::uint16_t> in_use);

struct icmp4_message {
    in_addr source;
    in_addr destination;
    std::uint8_t type;
    std::uint8_t code;
    std::span<const unsigned char> icmp; // the ICMP message, header included, at least 8 bytes
};

struct ipv4_quote {
    in_addr source;
    in_addr destination;
    std::uint8_t protocol;
    std::span<const unsigned char> transport; // what follows the quoted header, at least 8 bytes
};

bool is_icmp4_error(std::uint8_t type);
bool parse_icmp4(std::span<const unsigned char> datagram, icmp4_message &out);
bool parse_icmp4_error_quote(const icmp4_message &message, ipv4_quote &out);

} // namespace diag
