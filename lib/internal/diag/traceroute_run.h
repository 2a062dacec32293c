// The traceroute routine behind kolm_traceroute, with what the synchronous
// record leaves out: each hop handed to an observer as soon as it is final,
// the time and ICMP type and code of each try, the source address and the
// errno of a failed send.
#pragma once

#include "diagnostics.h"
#include "diag/shared_entry.h"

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
    const route_hop *record;    // IPv4: the routine's record of the hop, as filled
    const route_hop6 *record6;  // IPv6: the same, else null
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
DIAG_SHARED_ENTRY int traceroute_run(const char *options, int packet_length,
                                     traceroute_result *result, const trace_observer *observer,
                                     trace_facts *facts);
// kolm_traceroute6 likewise; its hops carry record6.
DIAG_SHARED_ENTRY int traceroute6_run(const char *options, int packet_length,
                                      traceroute6_result *result, const trace_observer *observer,
                                      trace_facts *facts);

// A trace of either family: IPv4 as kolm_traceroute makes it, and IPv6 for a
// host without an IPv4 address but with an IPv6 one (a literal, or a name
// with AAAA records only); a host with neither keeps the IPv4 verdict.
// The caller frees the hop array of the record that family names.
struct trace_outcome {
    int family; // AF_INET: v4 holds the result; AF_INET6: v6
    int rc;     // the routine's return value
    traceroute_result v4;
    traceroute6_result v6;
    trace_facts facts;
};
DIAG_SHARED_ENTRY void trace_either(const char *options, int packet_length, const trace_observer *observer,
                                    trace_outcome &out);

} // namespace diag
