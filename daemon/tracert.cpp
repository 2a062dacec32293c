// The "tracert" method: each trace runs in a child of its own, so the bus
// stays served; the daemon keeps one job and replaces it for another host.
#include "arguments.h"
#include "diagnosticsd.h"
#include "handover.h"
#include "job.h"
#include "results.h"
#include "status_file.h"
#include "status_lines.h"

#include "diag/field.h"
#include "diag/unique.h"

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

// The wait the recorded job was started with: its set echoes it.
int32_t job_timeout_s = 0;

void log_hops(const traceroute_result &result)
{
    if (!result.pxRouteHops)
        return;
    for (int i = 0; i < result.numOfHops; ++i) {
        const route_hop &hop = result.pxRouteHops[i];
        diag_log_as(LOG_DEBUG, kHandlerName, "libdiagnostics{%s, %d}:Route hop %d : %s %s %s \n",
                    i + 1, hop.hophost, hop.hophost_address, hop.hophost_rtt_time);
    }
}

void trace_and_report(const diag::tracert_arguments &args, int result_fd)
{
    char options[diag::kTracertOptionsMaxLength + 1];
    memset_s(options, sizeof options, 0, sizeof options);
    traceroute_result result;
    memset_s(&result, sizeof result, 0, sizeof result);

    // The arguments check has made sure that the text fits.
    diag::tracert_options_format(args, options, sizeof options);

    int rc = kolm_traceroute(options, kPacketLength, &result);
    diag::unique_malloc<route_hop> hops(result.pxRouteHops);
    if (rc != 0)
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}: Traceroute failed res=[%s]\n",
                    result.state);
    log_hops(result);

    diag::tracert_outcome outcome{&result, args.host, args.timeout};
    diag::status_file_write(DIAG_TRACERT_STATUS_FILE, ::getpid(), diag::tracert_status_writer,
                            &outcome);
    if (!diag::tracert_status_lists_hops(result))
        diag_log_as(LOG_DEBUG, kHandlerName,
                    "libdiagnostics{%s, %d}:Traceroute call returned 0 result entries...!!");

    // After the file: the daemon announces the result only once the file is
    // in place. A result that cannot be handed over is reported by the
    // daemon as "Error_Internal".
    if (result_fd >= 0) {
        diag::handover_write(result_fd, result);
        ::close(result_fd);
    }
}

// The daemon's side of a job's end: the event goes out on its own connection.
void announce_job_over(const char *host, const diag::tracert_report &report)
{
    const diag::tracert_run run{host, job_timeout_s, kTriesPerHop, kPacketLength,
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
    pid_t pid = diag::job_start(args.host, ctx ? ctx->sock.fd : -1, &result_fd);
    if (pid < 0)
        return UBUS_STATUS_UNKNOWN_ERROR;
    if (pid == 0)
        run_trace_child(args, result_fd);
    job_timeout_s = args.timeout;
    return UBUS_STATUS_OK;
}
