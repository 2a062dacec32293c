// c-ares's next time-out, in milliseconds. ares_timeout takes struct
// timeval, whose width must be the one the C library's c-ares was built
// with. On a 32-bit glibc the rest of the project uses a 64-bit time_t,
// while Debian's c-ares there still has the 32-bit one: this file alone is
// then built with the narrow time (lib/CMakeLists.txt), so both agree. musl
// (OpenWrt) has only the 64-bit time_t, and 64-bit CPUs only one width.
#include <ares.h>

#include <cstdint>

namespace diag {

std::int64_t cares_timeout_ms(ares_channel channel)
{
    timeval room{};
    const timeval *next = ares_timeout(channel, nullptr, &room);
    if (!next)
        return -1;
    return static_cast<std::int64_t>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
}

} // namespace diag
