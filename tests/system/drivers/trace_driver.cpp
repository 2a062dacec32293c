// Runs kolm_traceroute (or, with -6, kolm_traceroute6) once and prints the
// result record, one tab-separated record per line, for the system tests
// and benchmarks:
//   rc <code>
//   result <state> <response_time> <numOfHops> <has hop array 0|1>
//   hop <n> <hophost> <hophost_address> <hophost_err_code> <hophost_rtt_time>
//   cpu_us <user+system CPU time of the process in microseconds>
// Usage: trace_driver [-6] OPTIONS [PACKET_LENGTH=40] [HOPS_TO_PRINT=numOfHops]
#include "diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

long long cpu_microseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval &t) { return t.tv_sec * 1000000LL + t.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

template <class Result> int trace_and_print(int (*routine)(const char *, int, Result *), int argc, char **argv)
{
    int packet_length = argc > 2 ? std::atoi(argv[2]) : 40;
    Result result{};
    int rc = routine(argv[1], packet_length, &result);

    int hops = argc > 3 ? std::atoi(argv[3]) : result.numOfHops;
    std::printf("rc\t%d\n", rc);
    std::printf("result\t%s\t%d\t%d\t%d\n", result.state, result.response_time, result.numOfHops,
                result.pxRouteHops ? 1 : 0);
    for (int i = 0; result.pxRouteHops && i < hops; ++i) {
        const auto &hop = result.pxRouteHops[i];
        std::printf("hop\t%d\t%s\t%s\t%d\t%s\n", i + 1, hop.hophost, hop.hophost_address,
                    hop.hophost_err_code, hop.hophost_rtt_time);
    }
    std::printf("cpu_us\t%lld\n", cpu_microseconds());
    std::free(result.pxRouteHops);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool ipv6 = argc > 1 && std::strcmp(argv[1], "-6") == 0;
    if (ipv6) {
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: trace_driver [-6] OPTIONS [PACKET_LENGTH] [HOPS_TO_PRINT]\n");
        return 2;
    }
    return ipv6 ? trace_and_print(kolm_traceroute6, argc, argv) : trace_and_print(kolm_traceroute, argc, argv);
}
