#include "diag/dns_answer.h"

#include <ares.h>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

namespace diag {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kTypeCname = 5;
// A chain longer than this is taken for a loop: its end is where it stops.
constexpr int kMaxChain = 16;

std::uint16_t be16(const unsigned char *at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

struct packet_view {
    const unsigned char *bytes;
    std::size_t length;
};

// The name at offset at (compression followed by c-ares) into text, and
// the offset just past its encoding: false when it is malformed or its text
// does not fit.
bool read_name(const packet_view &p, std::size_t at, char (&text)[kDnsNameSize], std::size_t &next)
{
    if (at >= p.length)
        return false;
    char *expanded = nullptr;
    long encoded = 0;
    if (ares_expand_name(p.bytes + at, p.bytes, static_cast<int>(p.length), &expanded, &encoded) != ARES_SUCCESS)
        return false;
    std::size_t size = std::strlen(expanded);
    bool fits = size < kDnsNameSize;
    if (fits)
        std::memcpy(text, expanded, size + 1);
    ares_free_string(expanded);
    next = at + static_cast<std::size_t>(encoded);
    return fits && next <= p.length;
}

// One resource record of the answer section, its owner and data located.
struct record {
    char owner[kDnsNameSize];
    std::uint16_t type;
    std::uint16_t rr_class;
    std::size_t data;  // offset of its data
    std::uint16_t data_length;
    std::size_t next;  // offset of the record after it
};

bool read_record(const packet_view &p, std::size_t at, record &r)
{
    std::size_t fields = 0;
    if (!read_name(p, at, r.owner, fields) || fields + 10 > p.length)
        return false;
    r.type = be16(p.bytes + fields);
    r.rr_class = be16(p.bytes + fields + 2);
    r.data_length = be16(p.bytes + fields + 8);
    r.data = fields + 10;
    r.next = r.data + r.data_length;
    return r.next <= p.length;
}

struct sections {
    std::size_t answers; // offset of the first answer record
    std::uint16_t count;
};

// Every answer record can be read: then the passes below need not check.
bool answers_readable(const packet_view &p, const sections &s)
{
    std::size_t at = s.answers;
    for (std::uint16_t i = 0; i < s.count; ++i) {
        record r;
        if (!read_record(p, at, r))
            return false;
        at = r.next;
    }
    return true;
}

// The CNAME of owner among the answers, into target: false when none.
bool cname_of(const packet_view &p, const sections &s, const char *owner, char (&target)[kDnsNameSize])
{
    std::size_t at = s.answers;
    for (std::uint16_t i = 0; i < s.count; ++i) {
        record r;
        read_record(p, at, r);
        at = r.next;
        std::size_t end = 0;
        if (r.type == kTypeCname && r.rr_class == kClassIn && strcasecmp(r.owner, owner) == 0 &&
            read_name(p, r.data, target, end))
            return true;
    }
    return false;
}

void follow_chain(const packet_view &p, const sections &s, char (&name)[kDnsNameSize])
{
    char target[kDnsNameSize];
    for (int hop = 0; hop < kMaxChain && cname_of(p, s, name, target); ++hop)
        std::memcpy(name, target, sizeof name);
}

std::size_t address_size(dns_type type)
{
    return type == dns_type::a ? 4 : 16;
}

// The records of type owned by the canonical name; false when one of them
// has data of the wrong size.
bool collect_addresses(const packet_view &p, const sections &s, dns_type type, dns_answer &out)
{
    std::size_t at = s.answers;
    for (std::uint16_t i = 0; i < s.count; ++i) {
        record r;
        read_record(p, at, r);
        at = r.next;
        if (r.type != static_cast<std::uint16_t>(type) || r.rr_class != kClassIn || strcasecmp(r.owner, out.name) != 0)
            continue;
        if (r.data_length != address_size(type))
            return false;
        ++out.addresses_seen;
        if (out.address_count == kDnsMaxAddresses)
            continue;
        dns_address &address = out.addresses[out.address_count++];
        address.family = type == dns_type::a ? AF_INET : AF_INET6;
        std::memcpy(address.bytes, p.bytes + r.data, r.data_length);
    }
    return true;
}

int malformed(dns_answer &out)
{
    const bool authoritative = out.authoritative;
    out = {};
    out.rcode = kDnsRcodeMalformed;
    out.authoritative = authoritative;
    return -EBADMSG;
}

} // namespace

int dns_answer_parse(const unsigned char *packet, std::size_t length, dns_type type, dns_answer *out)
{
    *out = {};
    out->rcode = kDnsRcodeMalformed;
    if (!packet || length < kHeaderSize)
        return -EBADMSG;
    const packet_view p{packet, length};
    out->authoritative = (packet[2] & 0x04) != 0;
    const bool response = (packet[2] & 0x80) != 0;
    if (!response || be16(packet + 4) != 1)
        return malformed(*out);
    std::size_t question_end = 0;
    if (!read_name(p, kHeaderSize, out->name, question_end) || question_end + 4 > length ||
        be16(packet + question_end) != static_cast<std::uint16_t>(type))
        return malformed(*out);
    const sections s{question_end + 4, be16(packet + 6)};
    if (!answers_readable(p, s))
        return malformed(*out);
    follow_chain(p, s, out->name);
    if (!collect_addresses(p, s, type, *out))
        return malformed(*out);
    out->rcode = packet[3] & 0x0f;
    return 0;
}

} // namespace diag
