// The result sets of "diagnosticsd.tr181" in the shape of the model's USP
// commands: "Status" and the output arguments of IPPing() and TraceRoute(),
// plus a few fields of ours under the vendor prefix X_DIAGNOSTICSD_. One
// builder per set: the deferred reply, the event and the notification to
// the object's subscribers are the same table. The progress notifications
// a run sends while it goes on are built here too.
#pragma once

#include "tr181_arguments.h"
#include "tr181_limits.h"

#include <cstdint>
#include <span>

extern "C" {
#include <libubox/blobmsg.h>
}

#define DIAG_TR181_OBJECT "diagnosticsd.tr181"
#define DIAG_TR181_IPPING_EVENT "diagnosticsd.tr181.IPPing"
#define DIAG_TR181_TRACEROUTE_EVENT "diagnosticsd.tr181.TraceRoute"
// The notification types the object's subscribers receive.
#define DIAG_TR181_IPPING_NOTIFICATION "IPPing"
#define DIAG_TR181_TRACEROUTE_NOTIFICATION "TraceRoute"
#define DIAG_TR181_PROBE_NOTIFICATION "IPPing.probe"
#define DIAG_TR181_HOP_NOTIFICATION "TraceRoute.hop"

namespace diag {

// The model's Status words a run of ours can end with.
enum class tr181_status {
    complete,
    canceled,
    cannot_resolve_host_name,
    no_route_to_host,
    internal,
    other,
    max_hop_count_exceeded, // TraceRoute only
};

const char *tr181_status_text(tr181_status status);

// ---- IPPing ----------------------------------------------------------------

// Texts are borrowed for the build; null reads as "".
struct tr181_ping_outcome {
    tr181_status status;
    uint32_t run_id;
    const char *host;          // the Host argument
    const char *host_address;  // what Host resolved to; "" when it did not
    int family;                // of the probes: AF_INET, AF_INET6, 0 when none was sent
    const char *address_used;  // where the probes left from
    uint32_t success_count;
    uint32_t failure_count;
    uint64_t sum_us;           // over the answered repetitions
    uint32_t min_us;
    uint32_t max_us;
};

// Fill an initialised buffer (blobmsg_buf_init). 0, or UBUS_STATUS_NO_MEMORY.
int tr181_ping_result_build(struct blob_buf *buf, const tr181_ping_outcome &outcome);

// ---- TraceRoute ------------------------------------------------------------

struct tr181_try {
    bool answered;
    uint32_t rtt_us;
};

// One hop as the trace found it; texts are borrowed for the build.
struct tr181_hop {
    const char *host;      // the reverse name of who answered; "" or null: the address stands in
    const char *address;   // of the hop's last answer
    uint32_t error_code;   // the ICMP code of that answer
    tr181_try tries[kTr181MaxNumberOfTries]; // in the order sent; those not sent unanswered
};

struct tr181_trace_outcome {
    tr181_status status;
    uint32_t run_id;
    const char *host;
    const char *host_address;
    int family;
    const char *address_used;
    uint32_t number_of_tries;  // the request's: every RTTimes lists this many entries
    uint32_t response_time_us; // of the destination's answer
    std::span<const tr181_hop> hops; // hop 1 first
};

int tr181_trace_result_build(struct blob_buf *buf, const tr181_trace_outcome &outcome);

// A hop's RTTimes: number_of_tries entries (1..3) in ms, 0 for a try
// without an answer, at least 1 for one. Returns the length, or -1 (out
// empty) when it does not fit size.
int tr181_rttimes_format(const tr181_hop &hop, uint32_t number_of_tries, char *out, std::size_t size);

// ---- Progress --------------------------------------------------------------

enum class tr181_probe_status { reply, no_reply, error };

struct tr181_probe_progress {
    uint32_t run_id;
    const char *host;          // the Host argument, as the result set gives it
    uint32_t repetition;       // 1-based
    tr181_probe_status status;
    const char *address;       // who answered, "" if nobody
    uint32_t rtt_us;           // 0 unless a reply
};

// "IPPing.probe", once per repetition as it ends. Like "TraceRoute.hop" it
// carries the Host argument: a caller learns its run's id only from the
// first progress (the reply waits for the end), and the host is what it can
// tell its run by before then, to show it and to cancel it.
int tr181_probe_progress_build(struct blob_buf *buf, const tr181_probe_progress &probe);

// "TraceRoute.hop", once per hop as it is final: the hop's fields exactly
// as the result set's RouteHops entry carries them, and the run's Host.
int tr181_hop_progress_build(struct blob_buf *buf, uint32_t run_id, const char *host, uint32_t hop_number,
                             const tr181_hop &hop, uint32_t number_of_tries);

} // namespace diag
