// The monotonic millisecond clock the probe loops time their waits with.
#include "diag/monotonic.h"

#include <ctime>

int32_t diag_monotonic_ms()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return diag::monotonic_ms_of(now.tv_sec, now.tv_nsec);
}
