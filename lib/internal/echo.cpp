// Echo request building and answer matching.
#include "diag/echo.h"

#include "diag/unique.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace diag {

namespace {

// Offsets inside an IPv4 header, an ICMP(v6) echo header and an IPv6 header.
constexpr std::size_t ip_protocol = 9;
constexpr std::size_t ip_source = 12;
constexpr std::size_t ip_destination = 16;
constexpr std::size_t icmp_type = 0;
constexpr std::size_t icmp_code = 1;
constexpr std::size_t icmp_checksum_at = 2;
constexpr std::size_t icmp_identifier = 4;
constexpr std::size_t icmp_sequence = 6;
constexpr std::size_t ip6_next_header = 6;
constexpr std::size_t ip6_destination = 24;
constexpr std::uint8_t protocol_icmp = 1;
constexpr std::uint8_t protocol_icmpv6 = 58;

// Network order whatever the host's: 0x12 0x34 reads as 0x1234. The caller makes sure that both
// bytes exist.
std::uint16_t read16(std::span<const unsigned char> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void write16(std::span<unsigned char> bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<unsigned char>(value >> 8);
    bytes[at + 1] = static_cast<unsigned char>(value & 0xff);
}

// Copied rather than cast, as the offset need not be aligned for an in_addr. The address stays in
// network order.
in_addr read_in_addr(std::span<const unsigned char> bytes, std::size_t at)
{
    in_addr address;
    std::memcpy(&address, bytes.data() + at, sizeof address);
    return address;
}

bool same_address(const in_addr &a, const in_addr &b) { return a.s_addr == b.s_addr; }

bool same_address(std::span<const unsigned char> bytes, std::size_t at, const in6_addr &address)
{
    return std::memcmp(bytes.data() + at, &address, sizeof address) == 0;
}

// An echo header (request or reply) with this type, identifier and sequence.
bool is_our_echo(std::span<const unsigned char> icmp, std::uint8_t type, std::uint16_t identifier,
                 std::uint16_t sequence)
{
    // The size test comes first because the reads after it rely on it.
    return icmp.size() >= echo_header_size && icmp[icmp_type] == type &&
           read16(icmp, icmp_identifier) == identifier && read16(icmp, icmp_sequence) == sequence;
}

// The header, over a payload that is already in place.
std::span<unsigned char> build_echo(std::span<unsigned char> out, std::uint8_t type, std::uint16_t identifier,
                                    std::uint16_t sequence, std::size_t payload_size)
{
    // Comparing by subtraction, after the first test, avoids the wrap that adding a huge
    // payload_size to the header size could cause. No room gives an empty span, which the callers
    // pass on.
    if (out.size() < echo_header_size || out.size() - echo_header_size < payload_size)
        return {};
    auto request = out.first(echo_header_size + payload_size);
    // This also sets the code to 0 and the checksum field to 0, the value that field must have
    // while the sum is taken.
    std::memset(request.data(), 0, echo_header_size);
    request[icmp_type] = type;
    write16(request, icmp_identifier, identifier);
    write16(request, icmp_sequence, sequence);
    return request;
}

std::span<unsigned char> build_echo_zero(std::span<unsigned char> out, std::uint8_t type, std::uint16_t identifier,
                                         std::uint16_t sequence, std::size_t payload_size)
{
    auto request = build_echo(out, type, identifier, sequence, payload_size);
    if (!request.empty())
        std::memset(request.data() + echo_header_size, 0, payload_size);
    return request;
}

// The payload may already sit behind the header, and is then left alone, or overlap that place,
// hence memmove. The header is written first, so a payload overlapping the header's own bytes
// would be damaged.
std::span<unsigned char> build_echo_with(std::span<unsigned char> out, std::uint8_t type, std::uint16_t identifier,
                                         std::uint16_t sequence, std::span<const unsigned char> payload)
{
    auto request = build_echo(out, type, identifier, sequence, payload.size());
    if (!request.empty() && !payload.empty() && payload.data() != request.data() + echo_header_size)
        std::memmove(request.data() + echo_header_size, payload.data(), payload.size());
    return request;
}

// Must come last, when type, identifier, sequence and payload are all in place, since the sum
// covers them all.
std::span<unsigned char> with_checksum(std::span<unsigned char> request)
{
    if (!request.empty())
        write16(request, icmp_checksum_at, internet_checksum(request));
    return request;
}

// ICMPv6 errors: destination unreachable, packet too big, time exceeded and parameter problem.
bool is_icmp6_error(std::uint8_t type) { return type >= 1 && type <= 4; }

} // namespace

// The one's complement sum of big-endian 16-bit words, inverted. The bytes 08 00 00 00 12 34 00 01
// add up to 0x1A35 and give 0xE5CA. Summed again with that value in the checksum field, the total
// is 0xFFFF and the result 0, which is how echoes_request checks a reply.
std::uint16_t internet_checksum(std::span<const unsigned char> bytes)
{
    // 64 bits: no carry can be lost whatever the length; folded once at the end.
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += read16(bytes, i);
    // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
    if (i < bytes.size())
        sum += static_cast<std::uint64_t>(bytes[i]) << 8;
    // One fold may carry again, so it repeats: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::span<unsigned char> build_echo_request(std::span<unsigned char> out, std::uint16_t identifier,
                                            std::uint16_t sequence, std::size_t payload_size)
{
    return with_checksum(build_echo_zero(out, icmp_echo_request, identifier, sequence, payload_size));
}

// The checksum stays 0 here: for ICMPv6 it also covers a pseudo-header with the source address,
// and the kernel fills it in on raw ICMPv6 sockets.
std::span<unsigned char> build_echo6_request(std::span<unsigned char> out, std::uint16_t identifier,
                                             std::uint16_t sequence, std::size_t payload_size)
{
    return build_echo_zero(out, icmp6_echo_request, identifier, sequence, payload_size);
}

std::span<unsigned char> build_echo_request(std::span<unsigned char> out, std::uint16_t identifier,
                                            std::uint16_t sequence, std::span<const unsigned char> payload)
{
    return with_checksum(build_echo_with(out, icmp_echo_request, identifier, sequence, payload));
}

std::span<unsigned char> build_echo6_request(std::span<unsigned char> out, std::uint16_t identifier,
                                             std::uint16_t sequence, std::span<const unsigned char> payload)
{
    return build_echo_with(out, icmp6_echo_request, identifier, sequence, payload);
}

// The types whose body quotes the datagram that caused them, which parse_icmp4_error_quote relies
// on.
bool is_icmp4_error(std::uint8_t type)
{
    switch (type) {
    case 3:  // destination unreachable
    case 4:  // source quench
    case 5:  // redirect
    case 11: // time exceeded
    case 12: // parameter problem
        return true;
    default:
        return false;
    }
}

// out is written only when everything fits, and its icmp is a view into datagram, so it lasts no
// longer than that buffer.
bool parse_icmp4(std::span<const unsigned char> datagram, icmp4_message &out)
{
    if (datagram.size() < ipv4_min_header || (datagram[0] >> 4) != 4)
        return false;
    // The low four bits count 32-bit words: 0x45 means 20 bytes, 0x46 means 24 with one word of
    // options.
    std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0f) * 4;
    // Rejects a length below the fixed header and makes sure a whole echo header follows, so type
    // and code can be read unchecked.
    if (header < ipv4_min_header || datagram.size() < header + echo_header_size)
        return false;
    if (datagram[ip_protocol] != protocol_icmp)
        return false;
    out.source = read_in_addr(datagram, ip_source);
    out.destination = read_in_addr(datagram, ip_destination);
    out.icmp = datagram.subspan(header);
    out.type = out.icmp[icmp_type];
    out.code = out.icmp[icmp_code];
    return true;
}

// Expects a message filled by parse_icmp4. The quoted datagram begins after the error's own
// header, which is as long as an echo header.
bool parse_icmp4_error_quote(const icmp4_message &message, ipv4_quote &out)
{
    if (!is_icmp4_error(message.type) || message.icmp.size() < echo_header_size + ipv4_min_header)
        return false;
    auto quoted = message.icmp.subspan(echo_header_size);
    if ((quoted[0] >> 4) != 4)
        return false;
    std::size_t header = static_cast<std::size_t>(quoted[0] & 0x0f) * 4;
    // The earlier size test covered only a header without options; this one adds them and the
    // start of the quoted transport header, enough to identify an echo request.
    if (header < ipv4_min_header || quoted.size() < header + echo_header_size)
        return false;
    out.source = read_in_addr(quoted, ip_source);
    out.destination = read_in_addr(quoted, ip_destination);
    out.protocol = quoted[ip_protocol];
    out.transport = quoted.subspan(header);
    return true;
}

// Each early return hands back the answer as constructed; its fields are filled only once the
// message is known to belong to the probe.
echo_answer classify_echo4(std::span<const unsigned char> datagram, const echo_probe &probe)
{
    echo_answer answer;
    icmp4_message message;
    if (!parse_icmp4(datagram, message))
        return answer;

    if (message.type == icmp_echo_reply) {
        // A reply has to come from the very address probed, with our identifier and sequence.
        if (!same_address(message.source, probe.destination) ||
            !is_our_echo(message.icmp, icmp_echo_reply, probe.identifier, probe.sequence))
            return answer;
        answer.verdict = echo_verdict::reply;
    } else {
        // Whoever sends an error may be any router on the way, so the match is made on the quoted
        // request: its destination, and the request type rather than the reply type. Other
        // messages, such as an echo request looped back to us, fail in parse_icmp4_error_quote.
        ipv4_quote quote;
        if (!parse_icmp4_error_quote(message, quote) || quote.protocol != protocol_icmp ||
            !same_address(quote.destination, probe.destination) ||
            !is_our_echo(quote.transport, icmp_echo_request, probe.identifier, probe.sequence))
            return answer;
        answer.verdict = echo_verdict::error;
    }
    answer.type = message.type;
    answer.code = message.code;
    answer.source = message.source;
    answer.destination = message.destination;
    answer.message = message.icmp;
    return answer;
}

// Raw ICMPv6 sockets deliver no IPv6 header, so the sender comes as an argument and the message
// starts at the type. The answer's source and destination are not set here.
echo_answer match_echo6(std::span<const unsigned char> message, const in6_addr &sender,
                        const echo6_probe &probe)
{
    echo_answer answer;
    if (message.size() < echo_header_size)
        return answer;
    std::uint8_t type = message[icmp_type];

    if (type == icmp6_echo_reply) {
        // The sender can be compared only for a reply; an error comes from whichever node raised
        // it, and is matched by its quote below.
        if (std::memcmp(&sender, &probe.destination, sizeof sender) != 0 ||
            !is_our_echo(message, icmp6_echo_reply, probe.identifier, probe.sequence))
            return answer;
        answer.verdict = echo_verdict::reply;
    } else if (is_icmp6_error(type)) {
        // Our request carries no extension headers, so its quote is the fixed
        // IPv6 header followed directly by the echo header.
        if (message.size() < echo_header_size + ipv6_header_size + echo_header_size)
            return answer;
        auto quoted = message.subspan(echo_header_size);
        if ((quoted[0] >> 4) != 6 || quoted[ip6_next_header] != protocol_icmpv6 ||
            !same_address(quoted, ip6_destination, probe.destination) ||
            !is_our_echo(quoted.subspan(ipv6_header_size), icmp6_echo_request, probe.identifier,
                         probe.sequence))
            return answer;
        answer.verdict = echo_verdict::error;
    } else {
        return answer;
    }
    answer.type = type;
    answer.code = message[icmp_code];
    answer.message = message;
    return answer;
}

// Compares payloads only, since type and checksum differ between a request and its reply. The
// checksum test sums the message alone, without a pseudo-header, so it suits ICMPv4 replies and
// not ICMPv6 ones.
bool echoes_request(std::span<const unsigned char> reply, std::span<const unsigned char> request,
                    bool verify_checksum)
{
    if (reply.size() != request.size() || reply.size() < echo_header_size)
        return false;
    if (std::memcmp(reply.data() + echo_header_size, request.data() + echo_header_size,
                    reply.size() - echo_header_size) != 0)
        return false;
    return !verify_checksum || internet_checksum(reply) == 0;
}

// Returns 0 with out filled, or a negative errno, when out may be partly written. An empty span
// succeeds at once.
int random_bytes(std::span<unsigned char> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        // Does not wait for the kernel's pool to be ready: that case, like a kernel without the
        // call, ends the loop and leaves the rest to /dev/urandom.
        ssize_t got = ::getrandom(out.data() + done, out.size() - done, GRND_NONBLOCK);
        if (got > 0)
            done += static_cast<std::size_t>(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    if (done == out.size())
        return 0;
    unique_fd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!urandom)
        return -errno;
    // Carries on from done, keeping the bytes getrandom already gave. End of file becomes -EIO, as
    // retrying it would loop forever.
    while (done < out.size()) {
        ssize_t got = ::read(urandom.get(), out.data() + done, out.size() - done);
        if (got > 0)
            done += static_cast<std::size_t>(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return got < 0 ? -errno : -EIO;
    }
    return 0;
}

namespace {

bool in(std::span<const std::uint16_t> set, std::uint16_t value)
{
    for (std::uint16_t v : set)
        if (v == value)
            return true;
    return false;
}

// The first value after `after` (round the 16-bit circle) that is not in
// the set; `after` itself when every value is.
std::uint16_t next_free(std::span<const std::uint16_t> set, std::uint16_t after)
{
    // One bit for each possible value, 8 KiB on the stack: 130 is bit 2 of word 2. It makes each
    // test below constant in time however large the set is.
    std::uint64_t taken[65536 / 64] = {};
    for (std::uint16_t v : set)
        taken[v / 64] |= std::uint64_t{1} << (v % 64);
    for (unsigned step = 1; step < 65536; ++step) {
        // The cast wraps round the circle: after 65535 comes 0.
        auto v = static_cast<std::uint16_t>(after + step);
        if (!(taken[v / 64] & (std::uint64_t{1} << (v % 64))))
            return v;
    }
    return after;
}

} // namespace

// The result is outside in_use unless all 65536 values are taken. Nothing is reserved: the caller
// has to add it to its set before asking again.
std::uint16_t random_identifier(std::span<const std::uint16_t> in_use)
{
    // Sixteen draws: with fewer identifiers in use than a quarter of all,
    // the chance that every one is taken is below 2^-32.
    std::uint16_t draws[16];
    if (random_bytes(std::span(reinterpret_cast<unsigned char *>(draws), sizeof draws)) != 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Without random bytes, clock and process id vary the start. The multiplier is odd, so the
        // sixteen draws differ from one another modulo 65536.
        for (std::size_t i = 0; i < 16; ++i)
            draws[i] = static_cast<std::uint16_t>((now.tv_nsec >> 4) + static_cast<long>(i) * 40503 + ::getpid());
    }
    for (std::uint16_t candidate : draws)
        if (!in(in_use, candidate))
            return candidate;
    // Reached when every draw was taken; the search starts after the last draw, so it still finds
    // a free value if there is one.
    return next_free(in_use, draws[15]);
}

} // namespace diag
