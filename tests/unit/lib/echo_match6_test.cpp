// Which ICMPv6 messages on a raw socket answer a given echo probe.
#include "diag/echo.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Feeds ICMPv6 messages to match_echo6 and checks which ones answer a single probe. A raw ICMPv6
// socket delivers no IPv6 header, so each message starts at its type byte and the sender's address
// is passed beside it. ipv6() therefore serves only to build the datagram quoted inside an error.
// Each table row runs as its own test.
constexpr const char *kUs = "2001:db8:1::1";
constexpr const char *kTarget = "2001:db8:2::2";
constexpr const char *kRouter = "2001:db8:1::2";
constexpr const char *kOther = "2001:db8:3::3";
constexpr std::uint16_t kId = 0x3039;
constexpr std::uint16_t kSeq = 1;

in6_addr addr(const char *text)
{
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

bytes echo(unsigned char type, std::uint16_t id, std::uint16_t seq, std::size_t payload = 0)
{
    bytes m(8 + payload, 0);
    m[0] = type;
    m[4] = static_cast<unsigned char>(id >> 8);
    m[5] = static_cast<unsigned char>(id);
    m[6] = static_cast<unsigned char>(seq >> 8);
    m[7] = static_cast<unsigned char>(seq);
    return m;
}

bytes ipv6(const char *src, const char *dst, const bytes &payload, unsigned char next_header = 58)
{
    // The IPv6 header is a fixed 40 bytes, with the source address at byte 8 and the destination
    // at byte 24.
    bytes d(40, 0);
    d[0] = 0x60;
    // Unlike the IPv4 total length, this counts only what follows the header: an echo with 56
    // bytes of payload gives 64, written as 00 40.
    d[4] = static_cast<unsigned char>(payload.size() >> 8);
    d[5] = static_cast<unsigned char>(payload.size());
    d[6] = next_header;
    d[7] = 64;
    auto s = addr(src), t = addr(dst);
    std::memcpy(&d[8], &s, 16);
    std::memcpy(&d[24], &t, 16);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

bytes error_quoting(unsigned char type, unsigned char code, const bytes &quoted)
{
    bytes m = {type, code, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), quoted.begin(), quoted.end());
    return m;
}

bytes our_request(std::uint16_t id = kId, std::uint16_t seq = kSeq, const char *dst = kTarget)
{
    // The quote is 40 + 8 + 56 = 104 bytes, which leaves enough behind the echo header for the
    // rows that cut it.
    return ipv6(kUs, dst, echo(128, id, seq, 56));
}

bytes cut(bytes d, std::size_t length)
{
    d.resize(length);
    return d;
}

// sender stands in for the address the socket would report. type is compared only when the verdict
// is not skip.
struct match_case {
    std::string name;
    bytes message;
    const char *sender;
    diag::echo_verdict verdict;
    int type;
};

std::vector<match_case> cases()
{
    using diag::echo_verdict;
    bytes neighbour_solicitation = {135, 0, 0, 0, 0, 0, 0, 0};
    auto ns = neighbour_solicitation;
    // A neighbour solicitation is the 8 bytes above plus a 16-byte target address, 24 in all.
    ns.resize(24, 0);
    auto swapped = our_request();
    // Identifier, sequence and destination still match, so the next-header byte alone must rule
    // the quote out.
    swapped[6] = 17; // a UDP datagram, not our echo request
    // A cut at 8 + 40 + 8 = 56 bytes keeps just the error header, the quoted IPv6 header and the
    // echo header, and is still accepted. One byte less loses the end of the sequence number and
    // is skipped. Replies must come from the target, while errors may come from a router, since
    // the quoted destination ties them to the probe.
    return {
        {"reply_ours", echo(129, kId, kSeq, 56), kTarget, echo_verdict::reply, 129},
        {"reply_ours_no_payload", echo(129, kId, kSeq), kTarget, echo_verdict::reply, 129},
        {"reply_wrong_id", echo(129, kId ^ 1, kSeq), kTarget, echo_verdict::skip, 0},
        {"reply_wrong_seq", echo(129, kId, 2), kTarget, echo_verdict::skip, 0},
        {"reply_from_another_host", echo(129, kId, kSeq), kOther, echo_verdict::skip, 0},
        {"our_request_looped_back", echo(128, kId, kSeq, 56), kTarget, echo_verdict::skip, 0},
        {"neighbour_solicitation", ns, kTarget, echo_verdict::skip, 0},
        {"reply_shorter_than_its_header", cut(echo(129, kId, kSeq), 6), kTarget, echo_verdict::skip, 0},
        {"addr_unreachable_quoting_ours", error_quoting(1, 3, our_request()), kTarget, echo_verdict::error, 1},
        {"no_route_from_a_router", error_quoting(1, 0, our_request()), kRouter, echo_verdict::error, 1},
        {"packet_too_big_quoting_ours", error_quoting(2, 0, our_request()), kRouter, echo_verdict::error, 2},
        {"time_exceeded_quoting_ours", error_quoting(3, 0, our_request()), kRouter, echo_verdict::error, 3},
        {"parameter_problem_quoting_ours", error_quoting(4, 1, our_request()), kRouter, echo_verdict::error, 4},
        {"error_quote_cut_after_the_echo_header", cut(error_quoting(1, 3, our_request()), 8 + 40 + 8), kTarget,
         echo_verdict::error, 1},
        {"error_quoting_another_id", error_quoting(1, 3, our_request(kId + 1)), kTarget, echo_verdict::skip, 0},
        {"error_quoting_another_seq", error_quoting(1, 3, our_request(kId, 2)), kTarget, echo_verdict::skip, 0},
        {"error_quoting_another_destination", error_quoting(1, 3, our_request(kId, kSeq, kOther)), kOther,
         echo_verdict::skip, 0},
        {"error_quoting_another_protocol", error_quoting(1, 4, swapped), kTarget, echo_verdict::skip, 0},
        {"error_quoting_a_reply", error_quoting(1, 3, ipv6(kUs, kTarget, echo(129, kId, kSeq))), kTarget,
         echo_verdict::skip, 0},
        {"error_quote_cut_in_the_echo_header", cut(error_quoting(1, 3, our_request()), 8 + 40 + 7), kTarget,
         echo_verdict::skip, 0},
        {"error_quote_cut_in_the_ip_header", cut(error_quoting(1, 3, our_request()), 8 + 20), kTarget,
         echo_verdict::skip, 0},
        {"informational_type_quoting_ours", error_quoting(130, 0, our_request()), kTarget, echo_verdict::skip, 0},
        {"empty", bytes{}, kTarget, echo_verdict::skip, 0},
    };
}

class MatchEcho6 : public ::testing::TestWithParam<match_case> {};

TEST_P(MatchEcho6, Verdict)
{
    const auto &c = GetParam();
    diag::echo6_probe probe{addr(kTarget), kId, kSeq};
    auto *copy = static_cast<unsigned char *>(std::malloc(c.message.size() + 1));
    // An empty vector may hand out a null data(), which memcpy must not receive even for zero
    // bytes.
    if (!c.message.empty())
        std::memcpy(copy, c.message.data(), c.message.size());
    auto answer = diag::match_echo6(std::span<const unsigned char>(copy, c.message.size()), addr(c.sender), probe);
    std::free(copy);

    EXPECT_EQ(answer.verdict, c.verdict);
    // For a skipped message the type says nothing, so it is not compared.
    if (c.verdict != diag::echo_verdict::skip) {
        EXPECT_EQ(answer.type, c.type);
    }
}

// Row names end up in the test names: keep them unique and free of anything but letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, MatchEcho6, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
