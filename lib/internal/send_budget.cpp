// The send budget's buckets.
#include "diag/send_budget.h"

#include <initializer_list>

namespace diag {

std::int64_t send_budget::earliest_us(std::int64_t now_us) const
{
    std::int64_t at = now_us;
    for (const bucket *b : {&packets_, &bytes_})
        if (b->rate > 0 && b->full_us > at)
            at = b->full_us;
    return at;
}

void send_budget::book(std::int64_t at_us, std::size_t bytes)
{
    pay(packets_, at_us, 1);
    pay(bytes_, at_us, static_cast<std::int64_t>(bytes));
}

// The units' time at the rate, to the microsecond; the remainder is carried
// to the next booking, so that the long-run rate is exact.
void send_budget::pay(bucket &b, std::int64_t at_us, std::int64_t units)
{
    if (b.rate <= 0)
        return;
    std::int64_t owed = units * 1000000 + b.carry;
    std::int64_t start = b.full_us > at_us ? b.full_us : at_us;
    b.full_us = start + owed / b.rate;
    b.carry = owed % b.rate;
}

} // namespace diag
