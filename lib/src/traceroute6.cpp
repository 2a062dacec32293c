// kolm_traceroute6: the library's front end on the traceroute routine, for IPv6 paths.
#include "diagnostics.h"

#include "diag/traceroute_run.h"

extern "C" int kolm_traceroute6(const char *options, int packet_length, traceroute6_result *result)
{
    return diag::traceroute6_run(options, packet_length, result, nullptr, nullptr);
}
