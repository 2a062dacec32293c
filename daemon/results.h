// The result sets of "ping" and "tracert" as bus messages, with the names of
// the TR-181 IPPing and TraceRoute objects. Built here and only here, so the
// completion event and a notification to the object's subscribers carry the
// same payload. Only the blobmsg API is used: the same code builds against
// the platform's libubox.
#pragma once

#include "diagnosticsd.h"
#include "handover.h"

#include <cstdint>
#include <sys/socket.h>

namespace diag {

#define DIAG_PING_EVENT "diagnosticsd.ping"
#define DIAG_TRACERT_EVENT "diagnosticsd.tracert"
// The notification types the object's subscribers receive.
#define DIAG_PING_NOTIFICATION "ping"
#define DIAG_TRACERT_NOTIFICATION "tracert"

// Response times of the answered probes, in microseconds.
struct ping_times {
    uint32_t answered;
    uint32_t min_us;
    uint32_t max_us;
    uint64_t sum_us;
};

void ping_times_add(ping_times &times, uint32_t elapsed_us);

// How a run ended, as far as the result set cares.
enum class ping_end {
    probed,     // probes were sent, whatever they yielded
    unresolved, // the host did not resolve
    internal,   // no buffer, or a socket could not be opened, configured or sent on
    no_probe,   // "count" asked for none
};

const char *ping_diagnostics_state(ping_end end);

struct ping_result {
    ping_end end;
    const char *host; // the argument text as given
    int32_t count;
    int32_t size;
    int succ_count;
    int fail_count;
    ping_times times;
    bool status_file_written = true; // the status file holds this run
    int family = AF_INET;            // of the probes: "ProtocolVersion"
};

// Fill an initialised buffer (blob_buf_init / blobmsg_buf_init). 0, or
// UBUS_STATUS_NO_MEMORY when the buffer could not grow.
int results_ping_build(struct blob_buf *buf, const ping_result &result);

// host: the job's argument text. A report with an empty state word carries
// "Error_Internal".
int results_tracert_build(struct blob_buf *buf, const char *host, const tracert_report &report);

// "IPv4" or "IPv6".
const char *results_protocol_version(int family);
// The family a trace's report shows: IPv6 when its addresses are IPv6 ones.
int tracert_report_family(const tracert_report &report);
// The numeric address of a reported hop: the wide one when the child gave
// it (an IPv6 answerer does not fit route_hop's field), else the record's.
const char *tracert_report_hop_address(const tracert_report &report, int index);
// A reported hop's "ErrorCode": for IPv6, the ICMPv6 code of its answer (0
// without one); for IPv4, the record's code as it always was.
int32_t tracert_report_hop_error_code(const tracert_report &report, int index);

// A report for a job that handed over nothing: "Canceled" or "Error_Internal", no hops.
void tracert_report_without_result(tracert_report *report, const char *state);

// Builds the result set once and sends it as the completion event on ctx
// and, while obj (the daemon's object, on ctx) has subscribers, as a
// notification to them. 0 or a bus status code; nothing is sent without a
// connection.
int results_ping_send(struct ubus_context *ctx, struct ubus_object *obj, const ping_result &result);
int results_tracert_send(struct ubus_context *ctx, struct ubus_object *obj, const char *host,
                         const tracert_report &report);

} // namespace diag
