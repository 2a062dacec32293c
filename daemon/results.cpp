#include "results.h"

#include "event_send.h"
#include "table_writer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <sys/socket.h>

namespace diag {

namespace {


// Rounds to the nearest millisecond: 1499 gives 1, 1500 gives 2.
uint32_t whole_ms(uint32_t us) { return (us + 500u) / 1000u; }

// Adding half the divisor rounds to the nearest instead of down: a sum of 10 over 4 answers is (10
// + 2) / 4 = 3. The early return avoids a division by zero when nothing answered.
uint32_t average_us(const ping_times &times)
{
    if (times.answered == 0)
        return 0;
    return static_cast<uint32_t>((times.sum_us + times.answered / 2) / times.answered);
}

// Subscribers of the object get the same table as a notification. Only
// while there are any: the broker would otherwise answer a notification
// nobody receives. No answers are awaited, so a subscriber that does not
// read cannot hold the loop.
int notify_subscribers(ubus_context *ctx, ubus_object *obj, const char *type, blob_attr *msg)
{
    if (!obj || !obj->has_subscribers)
        return UBUS_STATUS_OK;
    int rc = ubus_notify(ctx, obj, type, msg, -1);
    if (rc != UBUS_STATUS_OK)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:notification %s not sent: %s\n", type,
                 ubus_strerror(rc));
    return rc;
}

// The run's outcome is in its status file either way; a lost event or
// notification is logged, and the first failure is what the caller hears.
int send_set(ubus_context *ctx, ubus_object *obj, const char *event, const char *type,
             blob_attr *msg)
{
    int rc = event_send(ctx, event, msg);
    if (rc != UBUS_STATUS_OK)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:event %s not sent: %s\n", event,
                 ubus_strerror(rc));
    int notified = notify_subscribers(ctx, obj, type, msg);
    return rc == UBUS_STATUS_OK ? notified : rc;
}

// The last trace set, as it went out.
struct kept_set {
    // Owned here and allocated by blob_memdup, hence released with free.
    blob_attr *msg = nullptr;
    ~kept_set() { std::free(msg); }
};
kept_set kept_tracert;

void keep_tracert_set(const blob_attr *msg)
{
    // The old set goes first, so a failed copy leaves nothing kept and a resend reports not found
    // instead of repeating an earlier trace.
    results_tracert_forget();
    kept_tracert.msg = blob_memdup(const_cast<blob_attr *>(msg));
    if (!kept_tracert.msg)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -ENOMEM,
                 std::strerror(ENOMEM));
}

// What the model calls a route that could not be determined: no hops, no time.
bool route_undetermined(const char *state)
{
    return std::strcmp(state, "Error_MaxHopCountExceeded") == 0;
}

// The local values may end with this call because blobmsg copies the text into the buffer.
void add_hop(table_writer &t, const tracert_report &report, int index)
{
    hop_values values;
    hop_values_of(report, index, &values);
    t.text("Host", values.host);
    t.text("HostAddress", values.address);
    t.number("ErrorCode", values.error_code);
    t.text("RTTimes", values.rttimes);
}

} // namespace

// Saturates instead of wrapping: -1 gives 0, and 3000000000 gives 2147483647.
uint32_t unsigned_field(int64_t value)
{
    if (value < 0)
        return 0;
    if (value > INT32_MAX)
        return INT32_MAX;
    return static_cast<uint32_t>(value);
}

uint32_t rttimes_entry_ms(int64_t rtt_us)
{
    if (rtt_us < 0)
        return 0;
    const int64_t ms = (rtt_us + 500) / 1000;
    // An answer after 400 us rounds to (400 + 500) / 1000 = 0 and is raised to 1, because 0 stands
    // for an unanswered try.
    return ms < 1 ? 1 : unsigned_field(ms);
}

// Tries of 1500, -1 and 400 us give "2,0,1" and return 5. An empty span gives an empty string and
// returns 0.
int rttimes_format(std::span<const int64_t> tries_us, char *out, std::size_t size)
{
    if (!out || size == 0)
        return -1;
    std::size_t used = 0;
    out[0] = '\0';
    for (std::size_t i = 0; i < tries_us.size(); ++i) {
        int n = std::snprintf(out + used, size - used, "%s%u", i ? "," : "",
                              rttimes_entry_ms(tries_us[i]));
        // snprintf returns the length it wanted without the terminator, so equality is already a
        // truncation. The whole text is dropped, as a shortened list would look like fewer tries.
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            out[0] = '\0';
            return -1;
        }
        used += static_cast<std::size_t>(n);
    }
    return static_cast<int>(used);
}

uint32_t hop_error_code(bool answered, int icmp_code)
{
    return answered ? unsigned_field(icmp_code) : 0;
}

const char *protocol_version(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

bool send_error_is_no_route(int error)
{
    return error == ENETUNREACH || error == EHOSTUNREACH;
}

const char *ping_diagnostics_state(ping_end end)
{
    switch (end) {
    case ping_end::probed:
        return "Complete";
    case ping_end::unresolved:
        return "Error_CannotResolveHostName";
    case ping_end::no_probe:
        return "Error_Other";
    case ping_end::no_route:
        return "Error_NoRouteToHost";
    case ping_end::canceled:
        return "Canceled";
    case ping_end::internal:
        break;
    }
    return "Error_Internal";
}

int results_ping_build(blob_buf *buf, const ping_result &result)
{
    table_writer t(buf);
    t.text("DiagnosticsState", ping_diagnostics_state(result.end));
    t.text("Host", result.host);
    t.text("ProtocolVersion", protocol_version(result.family));
    t.text("IPAddressUsed", result.source);
    t.number("NumberOfRepetitions", result.count);
    t.number("Timeout", kPingReplyWaitMs);
    t.number("DataBlockSize", result.size);
    t.number("SuccessCount", result.succ_count);
    t.number("FailureCount", result.fail_count);

    const ping_times &times = result.times;
    // Average and extremes stay in microseconds and are rounded separately for the millisecond
    // fields, so no rounded value feeds another. Without answers all six fields are 0.
    const uint32_t avg = average_us(times);
    const uint32_t min = times.answered ? times.min_us : 0;
    const uint32_t max = times.answered ? times.max_us : 0;
    t.number("AverageResponseTime", whole_ms(avg));
    t.number("MinimumResponseTime", whole_ms(min));
    t.number("MaximumResponseTime", whole_ms(max));
    t.number("AverageResponseTimeDetailed", avg);
    t.number("MinimumResponseTimeDetailed", min);
    t.number("MaximumResponseTimeDetailed", max);
    t.flag("StatusFileWritten", result.status_file_written);
    return t.status();
}

int results_tracert_build(blob_buf *buf, const tracert_run &run, const tracert_report &report)
{
    table_writer t(buf);
    const char *state = tracert_diagnostics_state(report);
    const bool undetermined = route_undetermined(state);
    t.text("DiagnosticsState", state);
    t.text("Host", run.host);
    t.text("ProtocolVersion", protocol_version(tracert_report_family(report)));
    t.text("IPAddressUsed", report.source);
    t.number("NumberOfTries", run.tries);
    // Widened before multiplying, so a large timeout cannot overflow 32 bits: 3000000 s becomes
    // 3000000000 and is then clamped by number.
    t.number("Timeout", int64_t{run.timeout_s} * 1000);
    t.number("DataBlockSize", run.data_block_size);
    t.number("MaxHopCount", run.max_hops);
    t.number("ResponseTime", undetermined ? 0 : report.response_time);

    // Bounded before the count is written, so RouteHopsNumberOfEntries matches the loop below and
    // the index stays inside the report's arrays.
    int32_t hops = report.hop_count;
    if (hops < 0 || undetermined)
        hops = 0;
    if (hops > kHandoverMaxHops)
        hops = kHandoverMaxHops;
    t.number("RouteHopsNumberOfEntries", hops);
    void *list = t.open("RouteHops", true);
    // If a table cannot be opened the loop stops; open has recorded the failure, so the caller
    // gets an error and the partial set is not sent.
    for (int32_t i = 0; list && i < hops; ++i) {
        void *entry = t.open(nullptr, false);
        if (!entry)
            break;
        add_hop(t, report, i);
        t.close(entry);
    }
    t.close(list);
    t.flag("StatusFileWritten", report.status_file_written);
    return t.status();
}

// The host and address pointers refer into the report or to a literal, so the report must outlive
// them; only rttimes is copied. The index is not checked here.
void hop_values_of(const tracert_report &report, int index, hop_values *out)
{
    const route_hop &hop = report.hops[index];
    const handover_hop_detail &detail = report.details[index];
    int64_t tries_us[kHandoverMaxTries];
    // Limits the count to what tries_us and detail.tries can hold: -1 becomes 0, anything above
    // kHandoverMaxTries becomes that maximum.
    const int tries = detail.tries_sent < 0 ? 0
                      : detail.tries_sent > kHandoverMaxTries ? kHandoverMaxTries
                                                               : detail.tries_sent;
    // A hop ends at its first answer: the code is that answer's.
    bool answered = false;
    int code = 0;
    for (int i = 0; i < tries; ++i) {
        const handover_try &t = detail.tries[i];
        tries_us[i] = t.answered ? int64_t{t.rtt_us} : kTryUnanswered;
        if (t.answered) {
            answered = true;
            code = t.icmp_code;
        }
    }
    // The address is chosen before the host, which falls back to it when the hop has no name. It
    // is blanked only afterwards, for a hop without an answer.
    out->address = detail.address[0] ? detail.address : hop.hophost_address;
    out->host = answered ? (hop.hophost[0] ? hop.hophost : out->address) : "";
    if (!answered)
        out->address = "";
    out->error_code = hop_error_code(answered, code);
    // The result needs no check: a list that does not fit leaves rttimes empty.
    rttimes_format(std::span<const int64_t>(tries_us, static_cast<std::size_t>(tries)), out->rttimes,
                   sizeof out->rttimes);
}

const char *tracert_diagnostics_state(const tracert_report &report)
{
    // A routing failure outranks the report's own state word, even when that word is set.
    if (send_error_is_no_route(report.send_error))
        return "Error_NoRouteToHost";
    return report.state[0] ? report.state : "Error_Internal";
}

// Only IPv6 texts hold a colon. A trace that resolved nothing, or sent
// nothing, shows no address and counts as IPv4, the family tried first.
int tracert_report_family(const tracert_report &report)
{
    if (std::strchr(report.source, ':'))
        return AF_INET6;
    for (int32_t i = 0; i < report.hop_count && i < kHandoverMaxHops; ++i) {
        const char *wide = report.details[i].address;
        if (std::strchr(wide[0] ? wide : report.hops[i].hophost_address, ':'))
            return AF_INET6;
    }
    return AF_INET;
}

void tracert_report_without_result(tracert_report *report, const char *state)
{
    // Zeroing comes before the state is written, or it would erase it. It leaves no hops and no
    // send error, so tracert_diagnostics_state returns the given word.
    memset_s(report, sizeof *report, 0, sizeof *report);
    strcpy_s(report->state, sizeof report->state, state);
}

int results_ping_send(ubus_context *ctx, ubus_object *obj, const ping_result &result)
{
    if (!ctx)
        return UBUS_STATUS_NOT_FOUND;
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) != 0)
        return UBUS_STATUS_NO_MEMORY;
    int rc = results_ping_build(&buf, result);
    if (rc == UBUS_STATUS_OK)
        rc = send_set(ctx, obj, DIAG_PING_EVENT, DIAG_PING_NOTIFICATION, buf.head);
    blob_buf_free(&buf);
    return rc;
}

int results_tracert_send(ubus_context *ctx, ubus_object *obj, const tracert_run &run,
                         const tracert_report &report)
{
    if (!ctx)
        return UBUS_STATUS_NOT_FOUND;
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) != 0)
        return UBUS_STATUS_NO_MEMORY;
    int rc = results_tracert_build(&buf, run, report);
    if (rc == UBUS_STATUS_OK) {
        // Copied before sending, so the set can be resent even if this delivery fails, and because
        // buf is freed below. A failed build leaves the previously kept set in place.
        keep_tracert_set(buf.head);
        rc = send_set(ctx, obj, DIAG_TRACERT_EVENT, DIAG_TRACERT_NOTIFICATION, buf.head);
    }
    blob_buf_free(&buf);
    return rc;
}

int results_tracert_resend(ubus_context *ctx, ubus_object *obj)
{
    if (!ctx || !kept_tracert.msg)
        return UBUS_STATUS_NOT_FOUND;
    return send_set(ctx, obj, DIAG_TRACERT_EVENT, DIAG_TRACERT_NOTIFICATION, kept_tracert.msg);
}

void results_tracert_forget()
{
    std::free(kept_tracert.msg);
    // Clearing the pointer makes repeated calls harmless and keeps the destructor from freeing the
    // same block again.
    kept_tracert.msg = nullptr;
}

} // namespace diag
