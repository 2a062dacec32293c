// Which datagrams of a raw ICMP socket count as the answer to our probe.
#include "diag/traceroute_answer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Builds ICMP datagrams byte by byte, outer IPv4 header included, and checks which ones the
// classifier takes as the answer to one fixed UDP probe. An accepted datagram yields its ICMP
// type, 11 or 3, and a rejected one -1. Most cases start from a valid error that quotes the probe
// and spoil one thing, so a wrong result points at one check.
constexpr uint16_t kOurPort = 40001;
constexpr const char *kDestination = "203.0.113.9";

// Address and ports are all in network byte order, as they stand in a packet.
diag::udp_probe_id our_probe()
{
    return {inet_addr(kDestination), htons(kOurPort), htons(33434)};
}

// High byte first: 33434 is stored as 0x82, 0x9a. The buffer must already reach at + 1.
void put16(bytes &b, std::size_t at, uint16_t v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

void put_addr(bytes &b, std::size_t at, const char *dotted)
{
    uint32_t a = inet_addr(dotted);
    std::memcpy(&b[at], &a, 4);
}

// An IPv4 header of 20 + options bytes (options are NOPs).
bytes ip_header(uint8_t protocol, const char *source, const char *destination, std::size_t options = 0)
{
    bytes h(20 + options, 0);
    // Version 4 and the length in 32-bit words, so options must be a multiple of 4, at most 40.
    // Four option bytes give 0x46.
    h[0] = static_cast<unsigned char>(0x40 | ((20 + options) / 4));
    h[8] = 1;
    h[9] = protocol;
    put_addr(h, 12, source);
    put_addr(h, 16, destination);
    for (std::size_t i = 20; i < h.size(); ++i)
        h[i] = 1;
    return h;
}

// The defaults describe our own probe, with ports in host order; a test changes just the field it
// is about.
struct quote_fields {
    uint8_t protocol = IPPROTO_UDP;
    const char *destination = kDestination;
    uint16_t source_port = kOurPort;
    uint16_t destination_port = 33434;
    std::size_t options = 0;
};

// The datagram a router at 198.51.100.2 sends back: outer IPv4, ICMP, quote.
bytes icmp_error(uint8_t type, const quote_fields &q = {}, std::size_t outer_options = 0)
{
    // Without options the ICMP type sits at offset 20, the quoted header at 28 and its ports at
    // 48, for 56 bytes in all.
    bytes d = ip_header(IPPROTO_ICMP, "198.51.100.2", "198.51.100.1", outer_options);
    bytes icmp(8, 0);
    icmp[0] = type;
    d.insert(d.end(), icmp.begin(), icmp.end());
    bytes inner = ip_header(q.protocol, "198.51.100.1", q.destination, q.options);
    d.insert(d.end(), inner.begin(), inner.end());
    bytes udp(8, 0);
    put16(udp, 0, q.source_port);
    put16(udp, 2, q.destination_port);
    d.insert(d.end(), udp.begin(), udp.end());
    return d;
}

int classify(const bytes &d)
{
    return diag::traceroute_answer_type(std::span<const unsigned char>(d.data(), d.size()), our_probe());
}

TEST(TracerouteAnswer, OurProbeQuotedByTimeExceededOrUnreachable)
{
    EXPECT_EQ(classify(icmp_error(11)), 11);
    EXPECT_EQ(classify(icmp_error(3)), 3);
}

TEST(TracerouteAnswer, HeadersWithOptionsAreReadAtTheirRealLength)
{
    EXPECT_EQ(classify(icmp_error(11, {}, 4)), 11);
    quote_fields quoted_options;
    quoted_options.options = 8;
    // Forty option bytes make the longest possible outer header, 60 bytes.
    EXPECT_EQ(classify(icmp_error(3, quoted_options, 40)), 3);
}

TEST(TracerouteAnswer, ForeignMessagesAreSkipped)
{
    bytes echo_reply = ip_header(IPPROTO_ICMP, "198.51.100.6", "198.51.100.1");
    echo_reply.resize(20 + 64, 0); // type 0, then payload
    EXPECT_EQ(classify(echo_reply), -1);

    bytes echo_request = icmp_error(11);
    // The quote still matches our probe, so only the type can reject it.
    echo_request[20] = 8;
    EXPECT_EQ(classify(echo_request), -1);

    quote_fields other;
    other.destination_port = 33435;
    EXPECT_EQ(classify(icmp_error(3, other)), -1);
    other = {};
    other.source_port = kOurPort + 1;
    EXPECT_EQ(classify(icmp_error(11, other)), -1);
    other = {};
    other.destination = "203.0.113.10";
    EXPECT_EQ(classify(icmp_error(11, other)), -1);
    other = {};
    other.protocol = IPPROTO_ICMP; // someone's echo request that ran out of time
    EXPECT_EQ(classify(icmp_error(11, other)), -1);
    EXPECT_EQ(classify(icmp_error(12)), -1); // parameter problem
}

TEST(TracerouteAnswer, OptionsMustNotBeMistakenForTheType)
{
    // With 4 option bytes the type sits at offset 24; offset 20 holds an option byte.
    bytes d = icmp_error(0, {}, 4);
    // A reader that assumed a 20-byte header would see time exceeded here.
    d[20] = 11;
    EXPECT_EQ(classify(d), -1);
}

TEST(TracerouteAnswer, TruncatedOrMalformedDatagramsAreSkipped)
{
    const bytes whole = icmp_error(11);
    // Even a cut of one byte, inside the quoted UDP header, must be refused.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(classify(cut), -1) << size;
    }
    bytes short_header = whole;
    // Below the 20-byte minimum of an IPv4 header.
    short_header[0] = 0x44; // IHL 16 bytes
    EXPECT_EQ(classify(short_header), -1);
    bytes long_header = whole;
    long_header[0] = 0x4f; // IHL 60 bytes: past the end
    EXPECT_EQ(classify(long_header), -1);
    bytes quoted_long = whole;
    // The quoted header would end at 28 + 60, beyond the 56 bytes present.
    quoted_long[28] = 0x4f;
    EXPECT_EQ(classify(quoted_long), -1);
    bytes not_v4 = whole;
    // Version 6 with a plausible length, so the version itself has to be checked.
    not_v4[0] = 0x65;
    EXPECT_EQ(classify(not_v4), -1);
}

} // namespace
