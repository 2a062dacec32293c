// What one DNS response says, read from its bytes: the header's RCODE and
// AA bit, the canonical name and the addresses of the type asked. Plain
// records, the same on both sides of the seam with the daemon.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

// The record types a lookup asks for.
enum class dns_type : std::uint16_t {
    a = 1,
    aaaa = 28,
};

// The header's RCODE values a lookup tells apart; any other is kept as sent.
inline constexpr int kDnsRcodeNoError = 0;
inline constexpr int kDnsRcodeServFail = 2;
inline constexpr int kDnsRcodeNxDomain = 3;
inline constexpr int kDnsRcodeRefused = 5;
// Not a code on the wire: the response could not be read past its header.
inline constexpr int kDnsRcodeMalformed = -1;

// At most this many addresses of one response are kept: the most a result
// lists (the model's IPAddresses holds 10).
inline constexpr std::size_t kDnsMaxAddresses = 10;
// A name in its text form, at most 253 characters, and a terminator.
inline constexpr std::size_t kDnsNameSize = 256;

struct dns_address {
    int family; // AF_INET or AF_INET6
    std::uint8_t bytes[16];
};

struct dns_answer {
    int rcode;          // kDnsRcode*, or the code sent
    bool authoritative; // the header's AA bit
    // The question's name, or the last target of the CNAME chain the answer
    // section gives for it; no trailing dot. "" when malformed.
    char name[kDnsNameSize];
    // The records of the asked type whose owner is name, in answer order.
    dns_address addresses[kDnsMaxAddresses];
    std::size_t address_count;
    std::size_t addresses_seen; // all of them, also those beyond the kept ones
};

// Reads a response to a query of type. Fills *out and returns 0; a packet
// that ends early, points outside itself, has no question or answers
// another type gives -EBADMSG with out->rcode kDnsRcodeMalformed (and
// whatever the header gave for authoritative).
int dns_answer_parse(const unsigned char *packet, std::size_t length, dns_type type, dns_answer *out);

} // namespace diag
