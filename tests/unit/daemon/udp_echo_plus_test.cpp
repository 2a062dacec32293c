// The Echo Plus header on the wire: five 32-bit fields in network byte order
// at the start of the payload, whatever the host's own order, and nothing
// written past them or into a payload too short to hold them.
#include <gtest/gtest.h>

#include "udp_echo_plus.h"

#include <array>
#include <cstdint>

namespace {

TEST(EchoPlusHeader, FieldsInOrderAndNetworkByteOrder)
{
    std::array<uint8_t, 24> payload{};
    payload.fill(0xee);
    const diag::echo_plus_header header{0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10, 0x11121314};
    ASSERT_TRUE(diag::echo_plus_write(payload, header));
    const std::array<uint8_t, 24> expected = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                              13, 14, 15, 16, 17, 18, 19, 20, 0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(payload, expected) << "the bytes after the header are the client's";

    diag::echo_plus_header read{};
    ASSERT_TRUE(diag::echo_plus_read(payload, &read));
    EXPECT_EQ(read.test_gen_sn, 0x01020304u);
    EXPECT_EQ(read.test_resp_sn, 0x05060708u);
    EXPECT_EQ(read.test_resp_recv_timestamp, 0x090a0b0cu);
    EXPECT_EQ(read.test_resp_reply_timestamp, 0x0d0e0f10u);
    EXPECT_EQ(read.test_resp_reply_failure_count, 0x11121314u);
}

TEST(EchoPlusHeader, AShortPayloadIsPlainEcho)
{
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, diag::kEchoPlusHeaderSize - 1}) {
        SCOPED_TRACE(size);
        std::array<uint8_t, diag::kEchoPlusHeaderSize> bytes{};
        bytes.fill(0x5a);
        const std::span<uint8_t> payload(bytes.data(), size);
        diag::echo_plus_header read{7, 7, 7, 7, 7};
        EXPECT_FALSE(diag::echo_plus_read(payload, &read));
        EXPECT_EQ(read.test_gen_sn, 7u) << "untouched";
        EXPECT_FALSE(diag::echo_plus_write(payload, diag::echo_plus_header{}));
        for (uint8_t b : bytes)
            EXPECT_EQ(b, 0x5a);
    }
    std::array<uint8_t, diag::kEchoPlusHeaderSize> exact{};
    diag::echo_plus_header read{};
    EXPECT_TRUE(diag::echo_plus_read(exact, &read)) << "exactly the header is Echo Plus";
}

TEST(EchoPlusHeader, TimestampsAreMicrosecondsModulo32Bits)
{
    EXPECT_EQ(diag::echo_plus_timestamp(0), 0u);
    EXPECT_EQ(diag::echo_plus_timestamp(1234567), 1234567u);
    EXPECT_EQ(diag::echo_plus_timestamp(int64_t{1} << 32), 0u);
    EXPECT_EQ(diag::echo_plus_timestamp((int64_t{5} << 32) + 42), 42u);
    // 2027-01-03T07:54:58.123456Z
    const int64_t t = int64_t{1798962898} * 1000000 + 123456;
    EXPECT_EQ(diag::echo_plus_timestamp(t), static_cast<uint32_t>(t & 0xffffffff));
    // Across the wrap the difference of two stamps still tells the delay.
    const int64_t before_wrap = (int64_t{9} << 32) - 100;
    EXPECT_EQ(static_cast<uint32_t>(diag::echo_plus_timestamp(before_wrap + 250) -
                                    diag::echo_plus_timestamp(before_wrap)),
              250u);
}

} // namespace
