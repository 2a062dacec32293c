// Millisecond monotonic clock of the library. Readings are 32-bit and wrap
// about every 49.7 days, so only differences of two readings mean anything.
#pragma once

#include <cstdint>

// Milliseconds on CLOCK_MONOTONIC in wrapping 32-bit arithmetic; -1 when the
// clock cannot be read.
int32_t diag_monotonic_ms();

namespace diag {

// The reading for a clock value, exposed so the wrap can be checked without
// waiting 49 days for it.
constexpr int32_t monotonic_ms_of(int64_t seconds, int64_t nanoseconds)
{
    uint32_t ms = static_cast<uint32_t>(seconds) * 1000u +
                  static_cast<uint32_t>(nanoseconds / 1000000);
    return static_cast<int32_t>(ms);
}

// later - earlier across a wrap of the 32-bit counter (unsigned, so no overflow).
constexpr int32_t elapsed_ms(int32_t later, int32_t earlier)
{
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

} // namespace diag
