#include "status_lines.h"

#include <cstring>

namespace diag {

void ping_status_print(std::FILE *out, const ping_outcome &outcome)
{
    std::fprintf(out, "state:%s host:%s succ_count:%d fail_count:%d repeat:%d \n", outcome.state,
                 outcome.host, outcome.succ_count, outcome.fail_count, 0);
}

namespace {

// A complete trace, and one that a node on the way ended with "unreachable":
// the path up to that node.
template <class Result> bool lists_hops(const Result &result)
{
    return result.numOfHops > 0 && result.pxRouteHops &&
           (std::strcmp(result.state, "Complete") == 0 || std::strcmp(result.state, "Error_NoRouteToHost") == 0);
}

// The same lines for both families: an IPv6 trace's hop shows its IPv6
// address and the ICMPv6 type of its answer.
template <class Result> void print_trace(std::FILE *out, const Result &result, const tracert_outcome &outcome)
{
    std::fprintf(out, "state:%s numOfHops:%d Host:%s timeout:%d response_time:%d \n",
                 result.state, result.numOfHops, outcome.host, outcome.timeout,
                 result.response_time);
    if (!lists_hops(result))
        return;
    for (int i = 0; i < result.numOfHops; ++i) {
        const auto &hop = result.pxRouteHops[i];
        std::fprintf(out, "hophost:%s hophost_address:%s hophost_rtt_time:%s hophost_err_code:%d \n",
                     hop.hophost, hop.hophost_address, hop.hophost_rtt_time,
                     hop.hophost_err_code);
    }
}

} // namespace

bool tracert_status_lists_hops(const traceroute_result &result) { return lists_hops(result); }

bool tracert_status_lists_hops(const traceroute6_result &result) { return lists_hops(result); }

void tracert_status_print(std::FILE *out, const tracert_outcome &outcome)
{
    // result6 takes precedence when set; without it, result is dereferenced and must not be null.
    if (outcome.result6)
        print_trace(out, *outcome.result6, outcome);
    else
        print_trace(out, *outcome.result, outcome);
}

// The pointer must refer to a ping_outcome, as nothing checks its type; tracert_status_writer
// likewise needs a tracert_outcome.
void ping_status_writer(std::FILE *out, const void *outcome)
{
    ping_status_print(out, *static_cast<const ping_outcome *>(outcome));
}

void tracert_status_writer(std::FILE *out, const void *outcome)
{
    tracert_status_print(out, *static_cast<const tracert_outcome *>(outcome));
}

} // namespace diag
