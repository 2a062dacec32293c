// The engine's millisecond clock: 32-bit readings whose differences survive a wrap.
#include "diag/monotonic.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(MonotonicClock, ReadingIsSecondsTimesThousandPlusWholeMilliseconds)
{
    EXPECT_EQ(diag::monotonic_ms_of(0, 0), 0);
    EXPECT_EQ(diag::monotonic_ms_of(12, 345999999), 12345);
    EXPECT_EQ(diag::monotonic_ms_of(2147483, 647000000), INT32_MAX);
    // One millisecond later the 32-bit count turns negative.
    EXPECT_EQ(diag::monotonic_ms_of(2147483, 648000000), INT32_MIN);
    // 2^32 ms is about 49.7 days: the count starts over.
    EXPECT_EQ(diag::monotonic_ms_of(4294967, 296000000), 0);
}

TEST(MonotonicClock, DifferencesAreRightAcrossTheWrap)
{
    const int32_t before_sign = diag::monotonic_ms_of(2147483, 640000000);
    const int32_t after_sign = diag::monotonic_ms_of(2147483, 660000000);
    EXPECT_EQ(diag::elapsed_ms(after_sign, before_sign), 20);

    const int32_t before_wrap = diag::monotonic_ms_of(4294967, 290000000);
    const int32_t after_wrap = diag::monotonic_ms_of(4294967, 301000000);
    EXPECT_EQ(diag::elapsed_ms(after_wrap, before_wrap), 11);
    EXPECT_EQ(diag::elapsed_ms(before_wrap, after_wrap), -11);
}

TEST(MonotonicClock, ReadingsMoveForward)
{
    int32_t first = diag_monotonic_ms();
    int32_t second = diag_monotonic_ms();
    EXPECT_GE(diag::elapsed_ms(second, first), 0);
}

} // namespace
