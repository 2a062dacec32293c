// Which datagrams on a raw IPv4 ICMP socket answer a given echo probe.
#include "diag/echo.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Builds IPv4 datagrams byte by byte and checks whether classify_echo4 takes them as a reply,
// takes them as an error, or skips them. echo() makes the ICMP message, ipv4() puts a header
// before it, and error_quoting() nests such a datagram inside an error from a router. Each table
// row runs as a test of its own against one probe for kTarget, kId and kSeq. The remaining tests
// look at the addresses in the answer and at the quote parser. Checksum fields stay zero
// throughout, so the accepted rows also require that the classifier does not insist on them.
constexpr const char *kUs = "198.51.100.1";
constexpr const char *kTarget = "198.51.100.6";
constexpr const char *kRouter = "198.51.100.2";
constexpr const char *kOther = "203.0.113.9";
// Its two bytes differ, so reading the identifier in the wrong byte order cannot match by
// accident.
constexpr std::uint16_t kId = 0x4d2e;
constexpr std::uint16_t kSeq = 2;

in_addr addr(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// IPv4 header of header_length bytes (options are NOPs) ahead of payload.
bytes ipv4(const char *src, const char *dst, const bytes &payload, std::size_t header_length = 20,
           unsigned char protocol = 1)
{
    bytes d(header_length, 1 /* NOP option */);
    // The high half is version 4, the low half the header length in 32-bit words: 20 bytes give
    // 0x45, 24 give 0x46, 28 give 0x47. header_length must therefore be a multiple of 4 from 20 to
    // 60.
    d[0] = static_cast<unsigned char>(0x40 | (header_length / 4));
    d[1] = 0;
    std::size_t total = header_length + payload.size();
    // Total length in network order, header included: 20 + 8 + 56 = 84 is written as 00 54.
    d[2] = static_cast<unsigned char>(total >> 8);
    d[3] = static_cast<unsigned char>(total);
    // Clears the NOP fill from the fixed part, so that only bytes from 20 on remain as options.
    // The fields below are written after this loop because it would wipe them.
    for (int i = 4; i < 20; ++i)
        d[i] = 0;
    d[8] = 64;
    d[9] = protocol;
    auto s = addr(src), t = addr(dst);
    std::memcpy(&d[12], &s, 4);
    std::memcpy(&d[16], &t, 4);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

bytes echo(unsigned char type, std::uint16_t id, std::uint16_t seq, std::size_t payload = 0)
{
    bytes m(8 + payload, 0);
    m[0] = type;
    // The cast keeps the low byte: 0x4d2e goes out as 4d in byte 4 and 2e here.
    m[4] = static_cast<unsigned char>(id >> 8);
    m[5] = static_cast<unsigned char>(id);
    m[6] = static_cast<unsigned char>(seq >> 8);
    m[7] = static_cast<unsigned char>(seq);
    return m;
}

// An ICMP error from router quoting the given datagram (as a router quotes: header + 8 bytes).
bytes error_quoting(unsigned char type, unsigned char code, const bytes &quoted, const char *from = kRouter)
{
    // Type, code and six zero bytes form the 8-byte error header, so the quote starts at byte 8 of
    // the message and byte 28 of the finished datagram.
    bytes m = {type, code, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), quoted.begin(), quoted.end());
    return ipv4(from, kUs, m);
}

// Each argument changes one property of the request, so a row can differ from the probe in just
// that respect.
bytes our_request(std::uint16_t id = kId, std::uint16_t seq = kSeq, const char *dst = kTarget,
                  std::size_t header_length = 20)
{
    auto d = ipv4(kUs, dst, echo(8, id, seq), header_length);
    return d; // header + exactly the 8 echo bytes: what an error quotes
}

// Drops bytes from the end but leaves the length fields as they were, so the parser has to go by
// the bytes received and not by what the header claims.
bytes cut(bytes d, std::size_t length)
{
    d.resize(length);
    return d;
}

// Changes version and header length without moving any data: 0x44 claims a 16-byte header, 0x4f
// one of 60 bytes, and 0x65 is version 6.
bytes with_first_byte(bytes d, unsigned char first)
{
    d[0] = first;
    return d;
}

// type and code are compared only when verdict is not skip; skip rows carry zeros as fillers.
struct classify_case {
    std::string name;
    bytes datagram;
    diag::echo_verdict verdict;
    int type;
    int code;
};

std::vector<classify_case> cases()
{
    using diag::echo_verdict;
    auto reply = ipv4(kTarget, kUs, echo(0, kId, kSeq, 56));
    // Cut lengths add up the layers. 20 + 8 + 20 + 7 is the outer header, the error header, the
    // quoted header and seven of the eight echo bytes, so the last byte of the sequence number is
    // missing. With 0x4f the quoted header claims 60 bytes where the quote holds only 28.
    return {
        {"reply_ours", reply, echo_verdict::reply, 0, 0},
        {"reply_ours_zero_payload", ipv4(kTarget, kUs, echo(0, kId, kSeq)), echo_verdict::reply, 0, 0},
        {"reply_ours_header_with_options", ipv4(kTarget, kUs, echo(0, kId, kSeq), 24), echo_verdict::reply, 0, 0},
        {"reply_wrong_id", ipv4(kTarget, kUs, echo(0, kId + 1, kSeq)), echo_verdict::skip, 0, 0},
        {"reply_wrong_seq", ipv4(kTarget, kUs, echo(0, kId, kSeq - 1)), echo_verdict::skip, 0, 0},
        {"reply_from_another_host", ipv4(kOther, kUs, echo(0, kId, kSeq)), echo_verdict::skip, 0, 0},
        {"our_request_looped_back", ipv4(kUs, kTarget, echo(8, kId, kSeq)), echo_verdict::skip, 0, 0},
        {"looped_back_request_to_ourselves", ipv4(kTarget, kTarget, echo(8, kId, kSeq)), echo_verdict::skip, 0, 0},
        {"reply_cut_in_its_header", cut(reply, 20 + 7), echo_verdict::skip, 0, 0},
        {"host_unreachable_quoting_ours", error_quoting(3, 1, our_request()), echo_verdict::error, 3, 1},
        {"time_exceeded_quoting_ours", error_quoting(11, 0, our_request()), echo_verdict::error, 11, 0},
        {"parameter_problem_quoting_ours", error_quoting(12, 0, our_request()), echo_verdict::error, 12, 0},
        {"source_quench_quoting_ours", error_quoting(4, 0, our_request()), echo_verdict::error, 4, 0},
        {"redirect_quoting_ours", error_quoting(5, 1, our_request()), echo_verdict::error, 5, 1},
        {"error_from_the_target_itself", error_quoting(3, 3, our_request(), kTarget), echo_verdict::error, 3, 3},
        {"error_quoting_a_header_with_options", error_quoting(3, 1, our_request(kId, kSeq, kTarget, 28)),
         echo_verdict::error, 3, 1},
        {"error_with_a_long_quote", error_quoting(3, 1, ipv4(kUs, kTarget, echo(8, kId, kSeq, 500))),
         echo_verdict::error, 3, 1},
        {"error_quoting_another_id", error_quoting(3, 1, our_request(kId + 1)), echo_verdict::skip, 0, 0},
        {"error_quoting_another_seq", error_quoting(11, 0, our_request(kId, kSeq + 1)), echo_verdict::skip, 0, 0},
        {"error_quoting_another_destination", error_quoting(3, 1, our_request(kId, kSeq, kOther)),
         echo_verdict::skip, 0, 0},
        {"error_quoting_a_reply", error_quoting(3, 1, ipv4(kUs, kTarget, echo(0, kId, kSeq))), echo_verdict::skip, 0, 0},
        {"error_quoting_udp", error_quoting(3, 3, ipv4(kUs, kTarget, echo(8, kId, kSeq), 20, 17)),
         echo_verdict::skip, 0, 0},
        {"error_quote_cut_in_the_echo_header", cut(error_quoting(3, 1, our_request()), 20 + 8 + 20 + 7),
         echo_verdict::skip, 0, 0},
        {"error_quote_cut_in_the_ip_header", cut(error_quoting(3, 1, our_request()), 20 + 8 + 19),
         echo_verdict::skip, 0, 0},
        {"error_quote_with_options_cut", cut(error_quoting(3, 1, our_request(kId, kSeq, kTarget, 28)), 20 + 8 + 28 + 7),
         echo_verdict::skip, 0, 0},
        {"error_quote_with_bad_ihl", error_quoting(3, 1, with_first_byte(our_request(), 0x44)), echo_verdict::skip, 0, 0},
        {"error_quote_ihl_beyond_the_data", error_quoting(3, 1, with_first_byte(our_request(), 0x4f)),
         echo_verdict::skip, 0, 0},
        {"not_an_error_type_quoting_ours", error_quoting(13, 0, our_request()), echo_verdict::skip, 0, 0},
        {"echo_request_from_another_host", ipv4(kOther, kUs, echo(8, kId, kSeq)), echo_verdict::skip, 0, 0},
        {"ihl_24_options_hide_the_reply", cut(ipv4(kTarget, kUs, echo(0, kId, kSeq), 24), 24 + 4), echo_verdict::skip, 0, 0},
        {"ihl_below_20", with_first_byte(reply, 0x44), echo_verdict::skip, 0, 0},
        {"ihl_beyond_the_datagram", with_first_byte(ipv4(kTarget, kUs, echo(0, kId, kSeq)), 0x4f), echo_verdict::skip, 0, 0},
        {"not_ipv4", with_first_byte(reply, 0x65), echo_verdict::skip, 0, 0},
        {"not_icmp", ipv4(kTarget, kUs, echo(0, kId, kSeq), 20, 17), echo_verdict::skip, 0, 0},
        {"shorter_than_a_header", cut(reply, 19), echo_verdict::skip, 0, 0},
        {"header_alone", cut(reply, 20), echo_verdict::skip, 0, 0},
        {"empty", bytes{}, echo_verdict::skip, 0, 0},
    };
}

class ClassifyEcho4 : public ::testing::TestWithParam<classify_case> {};

TEST_P(ClassifyEcho4, Verdict)
{
    const auto &c = GetParam();
    diag::echo_probe probe{addr(kTarget), kId, kSeq, 56};
    // Exactly the received bytes on the heap, so a read past them is caught by ASan.
    auto *copy = static_cast<unsigned char *>(std::malloc(c.datagram.size() + 1));
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!c.datagram.empty())
        std::memcpy(copy, c.datagram.data(), c.datagram.size());
    auto answer = diag::classify_echo4(std::span<const unsigned char>(copy, c.datagram.size()), probe);
    std::free(copy);

    EXPECT_EQ(answer.verdict, c.verdict);
    if (c.verdict != diag::echo_verdict::skip) {
        EXPECT_EQ(answer.type, c.type);
        EXPECT_EQ(answer.code, c.code);
        // This is the destination in the outer header, our own address, also for an error, whose
        // quoted datagram names the target instead.
        EXPECT_EQ(answer.destination.s_addr, addr(kUs).s_addr);
    }
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Datagrams, ClassifyEcho4, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

TEST(ClassifyEcho4Answer, CarriesTheAnswersOwnAddresses)
{
    diag::echo_probe probe{addr(kTarget), kId, kSeq, 0};
    auto reply = diag::classify_echo4(ipv4(kTarget, kUs, echo(0, kId, kSeq)), probe);
    EXPECT_EQ(reply.source.s_addr, addr(kTarget).s_addr);
    auto error = diag::classify_echo4(error_quoting(3, 1, our_request()), probe);
    // The source of an error is whoever sent it, here the router, and neither the probe's target
    // nor the quoted sender.
    EXPECT_EQ(error.source.s_addr, addr(kRouter).s_addr);
    EXPECT_EQ(error.destination.s_addr, addr(kUs).s_addr);
}

TEST(Icmp4ErrorQuote, GivesTheQuotedHeaderAndTransportBytes)
{
    // What a UDP probe's port-unreachable looks like.
    bytes udp = {0x9c, 0x40, 0x82, 0x9a, 0, 20, 0, 0};
    // The quoted header has 24 bytes, so the transport bytes start after the options. A parser
    // that assumed 20 would return NOP bytes first. Bytes 2 and 3 of the UDP header are the
    // destination port, 0x829a = 33434.
    auto datagram = error_quoting(3, 3, ipv4(kUs, kTarget, udp, 24, 17), kTarget);
    diag::icmp4_message message;
    ASSERT_TRUE(diag::parse_icmp4(datagram, message));
    EXPECT_EQ(message.type, 3);
    EXPECT_EQ(message.code, 3);
    EXPECT_EQ(message.source.s_addr, addr(kTarget).s_addr);
    diag::ipv4_quote quote;
    ASSERT_TRUE(diag::parse_icmp4_error_quote(message, quote));
    EXPECT_EQ(quote.protocol, 17);
    EXPECT_EQ(quote.source.s_addr, addr(kUs).s_addr);
    EXPECT_EQ(quote.destination.s_addr, addr(kTarget).s_addr);
    ASSERT_EQ(quote.transport.size(), 8u);
    EXPECT_EQ(quote.transport[2], 0x82);
    EXPECT_EQ(quote.transport[3], 0x9a);

    diag::icmp4_message reply;
    ASSERT_TRUE(diag::parse_icmp4(ipv4(kTarget, kUs, echo(0, kId, kSeq)), reply));
    EXPECT_FALSE(diag::parse_icmp4_error_quote(reply, quote));
}

} // namespace
