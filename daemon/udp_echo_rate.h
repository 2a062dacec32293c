// The bound on the echo server's answers: a token bucket for answers and one
// for bytes. A request can be sent with any source address, so whoever floods
// the server with forged ones aims its answers at someone else; the bound
// keeps the router's part in that small (answers are never larger than the
// requests, so there is no amplification either), and keeps the loop free
// for the bus. Times are a monotonic clock's microseconds, passed in, so the
// bound is tested with a fake clock.
#pragma once

#include <cstdint>

namespace diag {

struct udp_echo_rate_limits {
    uint32_t answers_per_s;
    uint32_t answer_burst;
    uint32_t bytes_per_s;   // payload and UDP header, as BytesResponded counts them
    uint32_t byte_burst;    // at least one answer of the largest datagram (65535)
};

// 100 answers a second and 256 KiB (about 2 Mbit/s), each with a second's
// worth of burst: a measurement (one echo every few ms at most) never meets
// the bound, a flood gets no more than that out of the router.
constexpr udp_echo_rate_limits kUdpEchoRateLimits{100, 100, 256 * 1024, 256 * 1024};

class udp_echo_bucket {
public:
    explicit udp_echo_bucket(const udp_echo_rate_limits &limits = kUdpEchoRateLimits) : limits_(limits) {}

    // Full buckets as of now_us: a server just enabled may answer a burst.
    void fill(int64_t now_us);
    // Takes one answer of `bytes` if both buckets hold enough; false leaves
    // them as they were (refilled up to now_us).
    bool take(int64_t now_us, uint32_t bytes);

private:
    void refill(int64_t now_us);

    udp_echo_rate_limits limits_;
    // In millionths of an answer and of a byte: a microsecond's refill is
    // then an integer (the rate itself).
    int64_t answers_ = 0;
    int64_t bytes_ = 0;
    int64_t last_us_ = 0;
};

} // namespace diag
