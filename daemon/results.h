// The result sets of "ping" and "tracert" as bus messages, with the names of
// the TR-181 IPPing and TraceRoute objects. Built here and only here, so the
// completion event and a notification to the object's subscribers carry the
// same payload. Only the blobmsg API is used: the same code builds against
// the platform's libubox.
#pragma once

#include "diagnosticsd.h"
#include "arguments.h"
#include "handover.h"

#include "diag/echo_run.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace diag {

#define DIAG_PING_EVENT "diagnosticsd.ping"
#define DIAG_TRACERT_EVENT "diagnosticsd.tracert"
// The notification types the object's subscribers receive.
#define DIAG_PING_NOTIFICATION "ping"
#define DIAG_TRACERT_NOTIFICATION "tracert"

// ---- Conversions into the model's units ----------------------------------

// Every count and time of a set is an unsignedInt that agents read as a
// 32-bit integer: never negative, never beyond what a signed reader takes.
uint32_t unsigned_field(int64_t value);

// A try of a hop that got no answer.
constexpr int64_t kTryUnanswered = -1;

// One entry of a hop's RTTimes: whole milliseconds rounded to the nearest,
// at least 1 for an answer, 0 for a try without one.
uint32_t rttimes_entry_ms(int64_t rtt_us);

// The comma-separated RTTimes of the tries that were sent, in order. Returns
// the length, or -1 (out empty) when it does not fit size.
int rttimes_format(std::span<const int64_t> tries_us, char *out, std::size_t size);

// A hop's ErrorCode: the ICMP code of its answer, 0 for a hop without one.
uint32_t hop_error_code(bool answered, int icmp_code);

// "IPv6" for AF_INET6, "IPv4" otherwise (the daemon asks only for those two).
const char *protocol_version(int family);

// A send that failed because the host has no route to the destination.
bool send_error_is_no_route(int error);

// ---- ping ------------------------------------------------------------------


// Response times of the answered probes, in microseconds: the echo run's tally.
using ping_times = echo_times;

inline void ping_times_add(ping_times &times, uint32_t elapsed_us)
{
    echo_times_add(times, elapsed_us);
}

// How a run ended, as far as the result set cares.
enum class ping_end {
    probed,     // probes were sent, whatever they yielded
    unresolved, // the host did not resolve
    internal,   // no buffer, or a socket could not be opened, configured or sent on
    no_probe,   // "count" asked for none
    no_route,   // a probe could not leave: no route to the host
    canceled,   // the daemon stopped before the run could probe (its lookup or its turn)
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
    int family;            // of the probes: AF_INET or AF_INET6
    const char *source;    // address the probes left from; null or "" when none was sent
    bool status_file_written = true; // the status file holds this run
};

// Fill an initialised buffer (blob_buf_init / blobmsg_buf_init). 0, or
// UBUS_STATUS_NO_MEMORY when the buffer could not grow.
int results_ping_build(struct blob_buf *buf, const ping_result &result);

// ---- tracert ---------------------------------------------------------------

// How the daemon made a trace: what the set echoes besides the outcome.
struct tracert_run {
    const char *host;       // the job's argument text
    int32_t timeout_s;      // the per-try wait as requested
    int32_t tries;          // probes per hop
    int32_t data_block_size;
    int32_t max_hops;
};

// A hop's values as every set gives them, completion set and hop
// notification alike.
struct hop_values {
    const char *host;       // name, else the address; "" for a hop without an answer
    const char *address;
    uint32_t error_code;
    char rttimes[64];
};
// index: 0-based within report.hops.
void hop_values_of(const tracert_report &report, int index, hop_values *out);

// The state word the set carries: the engine's, unless the probes could not
// leave for want of a route. An empty word is "Error_Internal".
const char *tracert_diagnostics_state(const tracert_report &report);

// A report with an empty state word carries "Error_Internal".
int results_tracert_build(struct blob_buf *buf, const tracert_run &run, const tracert_report &report);

// The family a trace's report shows: IPv6 when its addresses are IPv6 ones.
int tracert_report_family(const tracert_report &report);

// A report for a job that handed over nothing: "Canceled" or "Error_Internal", no hops.
void tracert_report_without_result(tracert_report *report, const char *state);

// ---- Sending ---------------------------------------------------------------

// Builds the result set once and sends it as the completion event on ctx
// and, while obj (the daemon's object, on ctx) has subscribers, as a
// notification to them. 0 or a bus status code; nothing is sent without a
// connection.
int results_ping_send(struct ubus_context *ctx, struct ubus_object *obj, const ping_result &result);

// A trace's set is also kept, byte for byte, until results_tracert_forget:
// a repeated request for the job's host gets it again.
int results_tracert_send(struct ubus_context *ctx, struct ubus_object *obj, const tracert_run &run,
                         const tracert_report &report);

// Sends the kept set again, event and notification, exactly as first sent.
// UBUS_STATUS_NOT_FOUND when none is kept.
int results_tracert_resend(struct ubus_context *ctx, struct ubus_object *obj);

// A new job starts: the set of the one before is no answer to it.
void results_tracert_forget();

} // namespace diag
