// icmp_checksum and the internal checksum behind it (RFC 1071).
#include "diagnostics.h"

#include "diag/echo.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

// RFC 1071, section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2, one's
// complement 220d.
constexpr std::array<unsigned char, 8> rfc1071 = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};

TEST(IcmpChecksum, Rfc1071Example)
{
    EXPECT_EQ(icmp_checksum(rfc1071.data(), rfc1071.size()), 0x220d);
}

TEST(IcmpChecksum, CarriesFoldBackIntoTheSum)
{
    // ffff + ffff + 0002 = 0x20000: two carries, folded to 0x0002 (not 0).
    const unsigned char words[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x02};
    EXPECT_EQ(icmp_checksum(words, sizeof words), static_cast<std::uint16_t>(~0x0002u));
}

TEST(IcmpChecksum, OddLastByteIsTheHighHalfOfAWord)
{
    const unsigned char odd[] = {0x12, 0x34, 0x56};
    const unsigned char padded[] = {0x12, 0x34, 0x56, 0x00};
    EXPECT_EQ(icmp_checksum(odd, 3), static_cast<std::uint16_t>(~(0x1234 + 0x5600)));
    EXPECT_EQ(icmp_checksum(odd, 3), icmp_checksum(padded, 4));
    // and not the low half
    EXPECT_NE(icmp_checksum(odd, 3), static_cast<std::uint16_t>(~(0x1234 + 0x0056)));
}

TEST(IcmpChecksum, MessageWithItsChecksumInPlaceSumsToAllOnes)
{
    for (std::size_t length : {8u, 9u, 64u, 1473u}) {
        std::vector<unsigned char> message(length);
        for (std::size_t i = 0; i < length; ++i)
            message[i] = static_cast<unsigned char>(i * 37 + 11);
        message[2] = message[3] = 0;
        int sum = icmp_checksum(message.data(), static_cast<int>(length));
        message[2] = static_cast<unsigned char>(sum >> 8);
        message[3] = static_cast<unsigned char>(sum & 0xff);
        // The complement of an all-ones sum is 0.
        EXPECT_EQ(icmp_checksum(message.data(), static_cast<int>(length)), 0) << "length " << length;
    }
}

TEST(IcmpChecksum, NothingToSumGivesAllOnes)
{
    EXPECT_EQ(icmp_checksum(rfc1071.data(), 0), 0xffff);
    EXPECT_EQ(icmp_checksum(rfc1071.data(), -1), 0xffff);
    EXPECT_EQ(icmp_checksum(rfc1071.data(), -65536), 0xffff);
    EXPECT_EQ(icmp_checksum(nullptr, 8), 0xffff);
}

TEST(IcmpChecksum, LargestDatagramDoesNotLoseCarries)
{
    std::vector<unsigned char> ones(65535, 0xff);
    // 32767 words of ffff plus ff00: folded, the sum is ff00 + 32767*ffff mod ffff.
    std::uint64_t sum = 32767ull * 0xffff + 0xff00;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(icmp_checksum(ones.data(), 65535), static_cast<int>(~sum & 0xffff));
}

TEST(IcmpChecksum, ResultIsInTheLowHalfOnly)
{
    for (int length = 1; length <= 8; ++length) {
        int sum = icmp_checksum(rfc1071.data(), length);
        EXPECT_GE(sum, 0);
        EXPECT_LE(sum, 0xffff);
        EXPECT_EQ(sum, diag::internet_checksum(std::span(rfc1071).first(length)));
    }
}

} // namespace
