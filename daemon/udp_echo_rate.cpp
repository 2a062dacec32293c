#include "udp_echo_rate.h"

#include <algorithm>

namespace diag {

namespace {

constexpr int64_t kScale = 1000 * 1000;
// Longer than any refill can matter (the bursts are a second's worth): keeps
// the products far from overflowing after a long quiet.
constexpr int64_t kLongestRefillUs = 10 * kScale;

} // namespace

void udp_echo_bucket::fill(int64_t now_us)
{
    answers_ = int64_t{limits_.answer_burst} * kScale;
    bytes_ = int64_t{limits_.byte_burst} * kScale;
    last_us_ = now_us;
}

void udp_echo_bucket::refill(int64_t now_us)
{
    // A clock that stands still or (wrongly) steps back refills nothing.
    const int64_t elapsed = std::clamp<int64_t>(now_us - last_us_, 0, kLongestRefillUs);
    if (now_us > last_us_)
        last_us_ = now_us;
    answers_ = std::min(answers_ + elapsed * limits_.answers_per_s, int64_t{limits_.answer_burst} * kScale);
    bytes_ = std::min(bytes_ + elapsed * limits_.bytes_per_s, int64_t{limits_.byte_burst} * kScale);
}

bool udp_echo_bucket::take(int64_t now_us, uint32_t bytes)
{
    refill(now_us);
    const int64_t cost = int64_t{bytes} * kScale;
    if (answers_ < kScale || bytes_ < cost)
        return false;
    answers_ -= kScale;
    bytes_ -= cost;
    return true;
}

} // namespace diag
