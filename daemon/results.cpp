#include "results.h"

#include <cstring>

#include <safe_mem_lib.h>
#include <safe_str_lib.h>

namespace diag {

namespace {

// TR-181 counts and times are unsignedInt; INT32 is what agents read them as.
// Each adder reports a buffer that could not grow.
class table_writer {
public:
    explicit table_writer(blob_buf *buf) : buf_(buf) {}

    void u32(const char *name, uint32_t value) { note(blobmsg_add_u32(buf_, name, value)); }
    void i32(const char *name, int32_t value) { u32(name, static_cast<uint32_t>(value)); }
    void text(const char *name, const char *value) { note(blobmsg_add_string(buf_, name, value)); }
    void flag(const char *name, bool value) { note(blobmsg_add_u8(buf_, name, value ? 1 : 0)); }
    void *open(const char *name, bool array)
    {
        void *cookie = blobmsg_open_nested(buf_, name, array);
        if (!cookie)
            failed_ = true;
        return cookie;
    }
    void close(void *cookie)
    {
        if (cookie)
            blob_nest_end(buf_, cookie);
    }
    int status() const { return failed_ ? UBUS_STATUS_NO_MEMORY : UBUS_STATUS_OK; }

private:
    void note(int rc)
    {
        if (rc != 0)
            failed_ = true;
    }
    blob_buf *buf_;
    bool failed_ = false;
};

uint32_t whole_ms(uint32_t us) { return (us + 500u) / 1000u; }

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
int notify_subscribers(ubus_context *ctx, ubus_object *obj, const char *type, blob_buf &buf)
{
    if (!obj || !obj->has_subscribers)
        return UBUS_STATUS_OK;
    int rc = ubus_notify(ctx, obj, type, buf.head, -1);
    if (rc != UBUS_STATUS_OK)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:notification %s not sent: %s\n", type,
                 ubus_strerror(rc));
    return rc;
}

// The run's outcome is in its status file either way; a lost event or
// notification is logged, and the first failure is what the caller hears.
int send(ubus_context *ctx, ubus_object *obj, const char *event, const char *type, blob_buf &buf,
         int built)
{
    int rc = built;
    if (built == UBUS_STATUS_OK) {
        rc = ubus_send_event(ctx, event, buf.head);
        if (rc != UBUS_STATUS_OK)
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:event %s not sent: %s\n", event,
                     ubus_strerror(rc));
        int notified = notify_subscribers(ctx, obj, type, buf);
        if (rc == UBUS_STATUS_OK)
            rc = notified;
    }
    blob_buf_free(&buf);
    return rc;
}

} // namespace

void ping_times_add(ping_times &times, uint32_t elapsed_us)
{
    if (times.answered == 0 || elapsed_us < times.min_us)
        times.min_us = elapsed_us;
    if (times.answered == 0 || elapsed_us > times.max_us)
        times.max_us = elapsed_us;
    times.sum_us += elapsed_us;
    ++times.answered;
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
    case ping_end::internal:
        break;
    }
    return "Error_Internal";
}

int results_ping_build(blob_buf *buf, const ping_result &result)
{
    table_writer t(buf);
    t.text("DiagnosticsState", ping_diagnostics_state(result.end));
    t.text("Host", result.host ? result.host : "");
    t.i32("NumberOfRepetitions", result.count);
    t.i32("DataBlockSize", result.size);
    t.i32("SuccessCount", result.succ_count);
    t.i32("FailureCount", result.fail_count);
    t.text("ProtocolVersion", results_protocol_version(result.family));

    const ping_times &times = result.times;
    const uint32_t avg = average_us(times);
    const uint32_t min = times.answered ? times.min_us : 0;
    const uint32_t max = times.answered ? times.max_us : 0;
    t.u32("AverageResponseTime", whole_ms(avg));
    t.u32("MinimumResponseTime", whole_ms(min));
    t.u32("MaximumResponseTime", whole_ms(max));
    t.u32("AverageResponseTimeDetailed", avg);
    t.u32("MinimumResponseTimeDetailed", min);
    t.u32("MaximumResponseTimeDetailed", max);
    t.flag("StatusFileWritten", result.status_file_written);
    return t.status();
}

int results_tracert_build(blob_buf *buf, const char *host, const tracert_report &report)
{
    table_writer t(buf);
    t.text("DiagnosticsState", report.state[0] ? report.state : "Error_Internal");
    t.text("Host", host ? host : "");
    t.i32("ResponseTime", report.response_time);

    int32_t hops = report.hop_count;
    if (hops < 0)
        hops = 0;
    if (hops > kHandoverMaxHops)
        hops = kHandoverMaxHops;
    t.i32("RouteHopsNumberOfEntries", hops);
    void *list = t.open("RouteHops", true);
    for (int32_t i = 0; list && i < hops; ++i) {
        const route_hop &hop = report.hops[i];
        void *entry = t.open(nullptr, false);
        if (!entry)
            break;
        t.text("Host", hop.hophost);
        t.text("HostAddress", tracert_report_hop_address(report, i));
        t.i32("ErrorCode", tracert_report_hop_error_code(report, i));
        t.text("RTTimes", hop.hophost_rtt_time);
        t.close(entry);
    }
    t.close(list);
    t.text("ProtocolVersion", results_protocol_version(tracert_report_family(report)));
    t.flag("StatusFileWritten", report.status_file_written);
    return t.status();
}

const char *results_protocol_version(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

const char *tracert_report_hop_address(const tracert_report &report, int index)
{
    if (index < 0 || index >= kHandoverMaxHops)
        return "";
    const char *wide = report.details[index].address;
    return wide[0] ? wide : report.hops[index].hophost_address;
}

int32_t tracert_report_hop_error_code(const tracert_report &report, int index)
{
    if (index < 0 || index >= kHandoverMaxHops)
        return 0;
    if (tracert_report_family(report) != AF_INET6)
        return report.hops[index].hophost_err_code;
    const handover_hop_detail &detail = report.details[index];
    for (int32_t i = detail.tries_sent; i-- > 0;)
        if (i < kHandoverMaxTries && detail.tries[i].answered)
            return detail.tries[i].icmp_code;
    return 0;
}

// Only IPv6 texts hold a colon. A trace that resolved nothing, or sent
// nothing, shows no address and counts as IPv4, the family tried first.
int tracert_report_family(const tracert_report &report)
{
    if (std::strchr(report.source, ':'))
        return AF_INET6;
    for (int32_t i = 0; i < report.hop_count && i < kHandoverMaxHops; ++i)
        if (std::strchr(tracert_report_hop_address(report, i), ':'))
            return AF_INET6;
    return AF_INET;
}

void tracert_report_without_result(tracert_report *report, const char *state)
{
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
    return send(ctx, obj, DIAG_PING_EVENT, DIAG_PING_NOTIFICATION, buf, results_ping_build(&buf, result));
}

int results_tracert_send(ubus_context *ctx, ubus_object *obj, const char *host,
                         const tracert_report &report)
{
    if (!ctx)
        return UBUS_STATUS_NOT_FOUND;
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) != 0)
        return UBUS_STATUS_NO_MEMORY;
    return send(ctx, obj, DIAG_TRACERT_EVENT, DIAG_TRACERT_NOTIFICATION, buf,
                results_tracert_build(&buf, host, report));
}

} // namespace diag
