// Echo requests as they go on the wire.
#include "diag/echo.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Builds echo requests for both IP versions into a buffer filled with a known byte and checks each
// byte of the result. Every size runs through an IPv4 and an IPv6 test. The last two tests cover
// buffers that are too small and the size of the receive buffer.
struct request_case {
    std::size_t payload;
    std::uint16_t identifier;
    std::uint16_t sequence;
};

class EchoRequest : public ::testing::TestWithParam<request_case> {};

TEST_P(EchoRequest, Ipv4RequestIsHeaderPlusZeroPayloadWithValidChecksum)
{
    auto c = GetParam();
    // Filled with garbage to show the builder clears what it writes and nothing more.
    std::vector<unsigned char> room(8 + c.payload + 4, 0xa5);
    auto request = diag::build_echo_request(room, c.identifier, c.sequence, c.payload);

    ASSERT_EQ(request.size(), 8 + c.payload);
    // The result is a view of the caller's buffer, not a copy, so it lasts only as long as room
    // does.
    EXPECT_EQ(request.data(), room.data());
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(request[4], c.identifier >> 8);
    EXPECT_EQ(request[5], c.identifier & 0xff);
    // High byte first: sequence 300 is 0x012c and goes out as 01 2c.
    EXPECT_EQ(request[6], c.sequence >> 8);
    EXPECT_EQ(request[7], c.sequence & 0xff);
    for (std::size_t i = 8; i < request.size(); ++i)
        ASSERT_EQ(request[i], 0) << "payload byte " << i;
    // The checksum covers all 8 + payload bytes: the receiver's sum comes out 0.
    EXPECT_EQ(diag::internet_checksum(request), 0);
    for (std::size_t i = request.size(); i < room.size(); ++i)
        EXPECT_EQ(room[i], 0xa5);
}

TEST_P(EchoRequest, Ipv6RequestLeavesTheChecksumToTheKernel)
{
    auto c = GetParam();
    std::vector<unsigned char> room(8 + c.payload, 0xa5);
    auto request = diag::build_echo6_request(room, c.identifier, c.sequence, c.payload);

    ASSERT_EQ(request.size(), 8 + c.payload);
    // Bytes 2 and 3, the checksum, stay zero for the kernel to fill in.
    const std::array<unsigned char, 8> header = {128, 0, 0, 0,
                                                  static_cast<unsigned char>(c.identifier >> 8),
                                                  static_cast<unsigned char>(c.identifier),
                                                  static_cast<unsigned char>(c.sequence >> 8),
                                                  static_cast<unsigned char>(c.sequence)};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), request.begin()));
    for (std::size_t i = 8; i < request.size(); ++i)
        ASSERT_EQ(request[i], 0);
}

// Payload 1 makes a message of odd length, and 65507 is the IPv4 maximum, 65535 - 20 - 8. Test
// names come from the payload, so no two cases may share one.
INSTANTIATE_TEST_SUITE_P(Sizes, EchoRequest,
                         ::testing::Values(request_case{0, 0x1234, 1}, request_case{56, 0xbeef, 2},
                                           request_case{1, 0xffff, 0xffff}, request_case{65507, 7, 300}),
                         [](const auto &info) { return "payload_" + std::to_string(info.param.payload); });

TEST(EchoRequestRoom, TooSmallBufferIsLeftUntouched)
{
    // One byte short of the 8 + 56 = 64 that the first request needs.
    std::array<unsigned char, 63> room;
    room.fill(0x5a);
    EXPECT_TRUE(diag::build_echo_request(room, 1, 1, 56).empty());
    EXPECT_TRUE(diag::build_echo6_request(std::span(room).first(7), 1, 1, 0).empty());
    // Adding 8 to SIZE_MAX wraps round to 7, which would seem to fit into 63 bytes.
    EXPECT_TRUE(diag::build_echo_request(room, 1, 1, SIZE_MAX).empty());
    for (auto byte : room)
        EXPECT_EQ(byte, 0x5a);
}

TEST(EchoRequestRoom, ReceiveRoomHoldsTheLargestHeaderAndTheWholeAnswer)
{
    // An error quotes up to a 60-byte header and 8 bytes; a reply is as long as the request.
    EXPECT_EQ(diag::echo4_receive_room(0), 60u + 8 + 60 + 8);
    // A reply to this probe has 8 + 56 = 64 bytes, less than the 68 of an error with its quote, so
    // the error sets the size. At 1000 the reply's 1008 bytes do.
    EXPECT_EQ(diag::echo4_receive_room(56), 60u + 8 + 60 + 8);
    EXPECT_EQ(diag::echo4_receive_room(1000), 60u + 8 + 1000);
    EXPECT_EQ(diag::echo4_receive_room(65507), 60u + 65515);
}

// The engine's requests carry the run's payload, kept in place behind the
// header from one probe to the next; a payload from elsewhere is copied.
TEST(EchoRequestPayload, TheGivenPayloadIsCarriedAndCoveredByTheChecksum)
{
    const std::vector<unsigned char> payload = {1, 2, 3, 4, 5, 0xfe, 0xff};
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "copied");
        std::vector<unsigned char> room(8 + payload.size() + 2, 0xa5);
        if (in_place)
            std::copy(payload.begin(), payload.end(), room.begin() + 8);
        std::span<const unsigned char> given =
            in_place ? std::span<const unsigned char>(room).subspan(8, payload.size()) : std::span(payload);
        auto request = diag::build_echo_request(room, 0x0102, 3, given);
        ASSERT_EQ(request.size(), 8 + payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), request.begin() + 8));
        EXPECT_EQ(diag::internet_checksum(request), 0);
        EXPECT_EQ(room[8 + payload.size()], 0xa5);

        auto request6 = diag::build_echo6_request(room, 0x0102, 4, given);
        ASSERT_EQ(request6.size(), 8 + payload.size());
        EXPECT_EQ(request6[0], 128);
        EXPECT_EQ(request6[2], 0); // the kernel's to fill
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), request6.begin() + 8));
    }
}

TEST(RandomIdentifier, IsNeverOneInUse)
{
    // Every value but one in use: the draws are taken, the free one is found.
    std::vector<std::uint16_t> all_but_one;
    for (unsigned v = 0; v < 65536; ++v)
        if (v != 0x1234)
            all_but_one.push_back(static_cast<std::uint16_t>(v));
    EXPECT_EQ(diag::random_identifier(all_but_one), 0x1234);

    // A few in use: never one of them, and the draws differ from run to run.
    const std::vector<std::uint16_t> in_use = {1, 2, 3, 0x4242};
    std::vector<std::uint16_t> seen;
    for (int i = 0; i < 8; ++i) {
        std::uint16_t id = diag::random_identifier(in_use);
        EXPECT_EQ(std::find(in_use.begin(), in_use.end(), id), in_use.end()) << id;
        seen.push_back(id);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 1); // 8 equal draws: 2^-112

    // None free: still an answer, at once.
    std::vector<std::uint16_t> every = all_but_one;
    every.push_back(0x1234);
    (void)diag::random_identifier(every);
}

} // namespace
