/*
 * Converts the Echo Plus header between packet bytes and host integers, each field at a fixed
 * offset. Reading and writing check the payload's length first, since get_u32 and put_u32 index
 * without a check of their own.
 */
#include "udp_echo_plus.h"

namespace diag {

namespace {

// Field offsets within the header, in the order the packet has them.
enum : std::size_t {
    kGenSn = 0,
    kRespSn = 4,
    kRecvTimestamp = 8,
    kReplyTimestamp = 12,
    kFailureCount = 16,
};
// The last field must end where the header does: 16 + 4 = 20.
static_assert(kFailureCount + 4 == kEchoPlusHeaderSize);
// Ties these offsets to the public constants, so moving a field here alone stops the build.
static_assert(kGenSn == 0 && kRespSn == kEchoPlusServerFieldsAt && kEchoPlusGenSnSize == kRespSn - kGenSn);

// Network byte order by hand: the same on every host, aligned or not.
uint32_t get_u32(std::span<const uint8_t> bytes, std::size_t at)
{
    // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit
    // a signed int. Bytes 0, 0, 1, 2 give 258.
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
           uint32_t{bytes[at + 3]};
}

void put_u32(std::span<uint8_t> bytes, std::size_t at, uint32_t value)
{
    bytes[at] = static_cast<uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<uint8_t>(value);
}

} // namespace

bool echo_plus_read(std::span<const uint8_t> payload, echo_plus_header *out)
{
    if (payload.size() < kEchoPlusHeaderSize)
        return false;
    *out = echo_plus_header{
        .test_gen_sn = get_u32(payload, kGenSn),
        .test_resp_sn = get_u32(payload, kRespSn),
        .test_resp_recv_timestamp = get_u32(payload, kRecvTimestamp),
        .test_resp_reply_timestamp = get_u32(payload, kReplyTimestamp),
        .test_resp_reply_failure_count = get_u32(payload, kFailureCount),
    };
    return true;
}

bool echo_plus_write(std::span<uint8_t> payload, const echo_plus_header &header)
{
    if (payload.size() < kEchoPlusHeaderSize)
        return false;
    // All five fields are overwritten, so test_gen_sn must hold the value read from the request
    // for the client to get it back.
    put_u32(payload, kGenSn, header.test_gen_sn);
    put_u32(payload, kRespSn, header.test_resp_sn);
    put_u32(payload, kRecvTimestamp, header.test_resp_recv_timestamp);
    put_u32(payload, kReplyTimestamp, header.test_resp_reply_timestamp);
    put_u32(payload, kFailureCount, header.test_resp_reply_failure_count);
    return true;
}

// Keeps the low 32 bits: 4294967301 becomes 5, and -1 becomes 4294967295.
uint32_t echo_plus_timestamp(int64_t realtime_us)
{
    // Two's complement: a time before 1970 wraps like any other.
    return static_cast<uint32_t>(static_cast<uint64_t>(realtime_us));
}

} // namespace diag
