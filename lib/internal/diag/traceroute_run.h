// The traceroute routine behind kolm_traceroute, with what the synchronous
// record leaves out: each hop handed to an observer as soon as it is final,
// the time and ICMP type and code of each try, the source address and the
// errno of a failed send.
#pragma once

#include "diagnostics.h"

#include <cstdint>
#include <sys/socket.h>

namespace diag {

constexpr int kTraceMaxTries = 3;

struct trace_try {
    bool answered;
    std::int64_t rtt_us;    // answered only
    std::uint8_t icmp_type; // answered only
    std::uint8_t icmp_code;
};

struct trace_hop {
    int number;                 // 1-based: the time to live of its probes
    int tries_sent;             // entries of tries[] in use (a hop ends at its first answer)
    trace_try tries[kTraceMaxTries];
    sockaddr_storage answerer;  // family 0 for a silent hop
    const route_hop *record;    // the routine's record of the hop, as filled
};

struct trace_observer {
    void (*hop_final)(void *context, const trace_hop &hop);
    void *context;
};

// What the run used and how its sends went.
struct trace_facts {
    sockaddr_storage source; // the probes' source address; family 0 when none was sent
    int send_error;          // errno of the send that ended the run, else 0
};

// kolm_traceroute with an observer (may be null) and facts (may be null).
int traceroute_run(const char *options, int packet_length, traceroute_result *result,
                   const trace_observer *observer, trace_facts *facts);

} // namespace diag
