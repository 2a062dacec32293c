// kolm_traceroute: the library's front end on the traceroute routine.
#include "diagnostics.h"

#include "diag/traceroute_run.h"

extern "C" int kolm_traceroute(const char *options, int packet_length, traceroute_result *result)
{
    return diag::traceroute_run(options, packet_length, result, nullptr, nullptr);
}
