// The "tracert" method: each trace runs in a child of its own, so the bus
// stays served; the daemon keeps one job and replaces it for another host.
#include "arguments.h"
#include "diagnosticsd.h"
#include "handover.h"
#include "job.h"
#include "ping_runs.h"
#include "progress.h"
#include "results.h"
#include "status_file.h"
#include "status_lines.h"

#include "diag/address_text.h"
#include "diag/field.h"
#include "diag/traceroute_run.h"
#include "diag/unique.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <unistd.h>

namespace {

constexpr const char *kHandlerName = "tracert_diagnostics";
constexpr int kPacketLength = 40;
// The engine's tries per hop when the option text names none.
constexpr int kTriesPerHop = 3;

template <class Result> void log_hops(const Result &result)
{
    if (!result.pxRouteHops)
        return;
    for (int i = 0; i < result.numOfHops; ++i) {
        const auto &hop = result.pxRouteHops[i];
        diag_log_as(LOG_DEBUG, kHandlerName, "libdiagnostics{%s, %d}:Route hop %d : %s %s %s \n",
                    i + 1, hop.hophost, hop.hophost_address, hop.hophost_rtt_time);
    }
}

// The handover's fields are as wide as any address text.
static_assert(sizeof(diag::handover_hop_detail::address) >= sizeof(diag::address_text_buffer));
static_assert(sizeof(diag::handover_end::source) >= sizeof(diag::address_text_buffer));

void copy_address(const sockaddr_storage &address, char *field, std::size_t size)
{
    diag::address_text_buffer text;
    diag::format_field(field, size, "%s", diag::address_text(address, text));
}

// Each hop goes to the daemon the moment it is final. A hop that cannot be
// handed over (the daemon gone) changes nothing for the trace or its file.
void hand_over_hop(void *context, const diag::trace_hop &hop)
{
    int fd = *static_cast<const int *>(context);
    if (fd < 0 || hop.number > diag::kHandoverMaxHops)
        return;
    diag::handover_hop_detail detail{};
    detail.tries_sent = hop.tries_sent;
    for (int i = 0; i < hop.tries_sent && i < diag::kHandoverMaxTries; ++i) {
        const diag::trace_try &t = hop.tries[i];
        detail.tries[i].answered = t.answered;
        detail.tries[i].rtt_us = t.answered ? static_cast<uint32_t>(t.rtt_us) : 0;
        detail.tries[i].icmp_type = t.icmp_type;
        detail.tries[i].icmp_code = t.icmp_code;
    }
    copy_address(hop.answerer, detail.address, sizeof detail.address);
    if (hop.record) {
        diag::handover_write_hop(fd, hop.number, *hop.record, detail);
        return;
    }
    if (!hop.record6)
        return;
    // An IPv6 address does not fit route_hop's field: it travels in the
    // detail's wide one, and the record's stays empty.
    route_hop narrow{};
    diag::format_field(narrow.hophost, sizeof narrow.hophost, "%s", hop.record6->hophost);
    narrow.hophost_err_code = hop.record6->hophost_err_code;
    diag::format_field(narrow.hophost_rtt_time, sizeof narrow.hophost_rtt_time, "%s", hop.record6->hophost_rtt_time);
    diag::handover_write_hop(fd, hop.number, narrow, detail);
}

diag::tracert_outcome outcome_of(const traceroute_result &result, const diag::tracert_arguments &args)
{
    return {&result, args.host, args.timeout};
}

diag::tracert_outcome outcome_of(const traceroute6_result &result, const diag::tracert_arguments &args)
{
    return {nullptr, args.host, args.timeout, &result};
}

// The trace's end, either family: the log, the file, the end record.
template <class Result>
void report_trace(const diag::tracert_arguments &args, int result_fd, const Result &result, int rc,
                  const diag::trace_facts &facts)
{
    if (rc != 0)
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}: Traceroute failed res=[%s]\n",
                    result.state);
    log_hops(result);

    diag::tracert_outcome outcome = outcome_of(result, args);
    int written = diag::status_file_write(DIAG_TRACERT_STATUS_FILE, ::getpid(), diag::tracert_status_writer,
                                          &outcome);
    if (written != 0)
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:traceroute status file %s not written: %s\n",
                    DIAG_TRACERT_STATUS_FILE, std::strerror(-written));
    if (!diag::tracert_status_lists_hops(result))
        diag_log_as(LOG_DEBUG, kHandlerName,
                    "libdiagnostics{%s, %d}:Traceroute call returned 0 result entries...!!");

    // After the file: the daemon announces the result only once the file is
    // in place. A result that cannot be handed over is reported by the
    // daemon as "Error_Internal".
    if (result_fd >= 0) {
        diag::handover_end end{};
        end.status_file_written = written == 0;
        copy_address(facts.source, end.source, sizeof end.source);
        end.send_error = facts.send_error;
        diag::handover_write_end(result_fd, result, end);
        ::close(result_fd);
    }
}

void trace_and_report(const diag::tracert_arguments &args, int result_fd)
{
    char options[diag::kTracertOptionsMaxLength + 1];
    memset_s(options, sizeof options, 0, sizeof options);
    // The arguments check has made sure that the text fits.
    diag::tracert_options_format(args, options, sizeof options);

    diag::trace_observer observer{hand_over_hop, &result_fd};
    diag::trace_outcome outcome;
    diag::trace_either(options, kPacketLength, &observer, outcome);
    diag::unique_malloc<route_hop> hops(outcome.v4.pxRouteHops);
    diag::unique_malloc<route_hop6> hops6(outcome.v6.pxRouteHops);
    if (outcome.family == AF_INET6)
        report_trace(args, result_fd, outcome.v6, outcome.rc, outcome.facts);
    else
        report_trace(args, result_fd, outcome.v4, outcome.rc, outcome.facts);
}

// A hop as it arrives from the child: for the subscribers, with the values
// the completion set gives.
void announce_hop(const char *host, const diag::tracert_report &report, int index)
{
    diag::hop_values values;
    diag::hop_values_of(report, index, &values);
    diag::tracert_hop_progress progress{host,           index + 1,
                                        values.host,    values.address,
                                        static_cast<int32_t>(values.error_code), values.rttimes};
    diag::progress_tracert_hop_send(diag_ctx, &diag_object, progress);
}

// The daemon's side of a job's end: the event goes out on its own connection.
void announce_job_over(const char *host, const diag::tracert_report &report)
{
    const diag::tracert_run run{host, diag::job_timeout(), kTriesPerHop, kPacketLength,
                                diag::kHandoverMaxHops};
    diag::results_tracert_send(diag_ctx, &diag_object, run, report);
}

// The child never returns into the loop, and ends with _exit so that nothing
// of the daemon (its exit handlers, buffers it held at the fork) runs twice.
[[noreturn]] void run_trace_child(const diag::tracert_arguments &args, int result_fd)
{
    trace_and_report(args, result_fd);
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace

extern "C" int tracert_diagnostics(struct ubus_context *ctx, struct ubus_object *,
                                   struct ubus_request_data *, const char *,
                                   struct blob_attr *msg)
{
    std::fputs("entered tracert diagnostics\n", stderr);

    struct blob_attr *slots[__TRACERT_MAX];
    memset_s(slots, sizeof slots, 0, sizeof slots);
    if (msg)
        blobmsg_parse(tracert_policy, __TRACERT_MAX, slots, blob_data(msg), blob_len(msg));

    diag::tracert_arguments args{};
    int status = diag::tracert_arguments_take(slots, &args);
    if (status != UBUS_STATUS_OK)
        return status;

    diag::job_on_over(announce_job_over);
    diag::job_on_hop(announce_hop);
    if (diagreq.pid != 0) {
        // The recorded job answers this request too: with the set it already
        // sent, or with the one it sends when it ends.
        if (diag::job_is_recorded_for(args.host)) {
            if (!diag::job_child_running())
                diag::results_tracert_resend(ctx, &diag_object);
            return UBUS_STATUS_OK;
        }
        diag::job_end();
    }
    diag::results_tracert_forget();

    int removed = diag::status_file_remove(DIAG_TRACERT_STATUS_FILE);
    if (removed != 0)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", removed, std::strerror(-removed));

    int result_fd = -1;
    pid_t pid = diag::job_start(args.host, ctx ? ctx->sock.fd : -1, &result_fd, args.timeout);
    if (pid < 0)
        return UBUS_STATUS_UNKNOWN_ERROR;
    if (pid == 0)
        run_trace_child(args, result_fd);
    return UBUS_STATUS_OK;
}
