// Runs kolm_traceroute once and prints the result record, one tab-separated
// record per line, for the system tests and benchmarks:
//   rc <code>
//   result <state> <response_time> <numOfHops> <has hop array 0|1>
//   hop <n> <hophost> <hophost_address> <hophost_err_code> <hophost_rtt_time>
//   cpu_us <user+system CPU time of the process in microseconds>
// Usage: trace_driver OPTIONS [PACKET_LENGTH=40] [HOPS_TO_PRINT=numOfHops]
#include "diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

long long cpu_microseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval &t) { return t.tv_sec * 1000000LL + t.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s OPTIONS [PACKET_LENGTH] [HOPS_TO_PRINT]\n", argv[0]);
        return 2;
    }
    int packet_length = argc > 2 ? std::atoi(argv[2]) : 40;
    traceroute_result result{};
    int rc = kolm_traceroute(argv[1], packet_length, &result);

    int hops = argc > 3 ? std::atoi(argv[3]) : result.numOfHops;
    std::printf("rc\t%d\n", rc);
    std::printf("result\t%s\t%d\t%d\t%d\n", result.state, result.response_time, result.numOfHops,
                result.pxRouteHops ? 1 : 0);
    for (int i = 0; result.pxRouteHops && i < hops; ++i) {
        const route_hop &hop = result.pxRouteHops[i];
        std::printf("hop\t%d\t%s\t%s\t%d\t%s\n", i + 1, hop.hophost, hop.hophost_address,
                    hop.hophost_err_code, hop.hophost_rtt_time);
    }
    std::printf("cpu_us\t%lld\n", cpu_microseconds());
    std::free(result.pxRouteHops);
    return 0;
}
