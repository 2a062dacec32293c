// The "ping" method. The handler checks the arguments, defers its reply and
// hands the host to the resolver; nothing in it waits. A resolved run probes
// on the loop once its turn has come (ping_runs.h), with an echo run of the
// library. At a run's end the status file is written, the set sent and the
// deferred reply completed.
#include "arguments.h"
#include "diagnosticsd.h"
#include "ping_runs.h"
#include "probe_loop.h"
#include "progress.h"
#include "resolver_loop.h"
#include "results.h"
#include "status_file.h"
#include "status_lines.h"

#include "diag/address_text.h"
#include "diag/echo_run.h"
#include "diag/unique.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kHandlerName = "ping_diagnostics";
// The set echoes this wait as its Timeout.
constexpr std::int64_t kAnswerWaitUs = std::int64_t{diag::kPingReplyWaitMs} * 1000;

// One call, from its admission to its answer. The host is copied out of the
// call's message, which goes away when the handler returns.
struct ping_run {
    diag::turn turn{};        // first: a turn's start finds its run
    ping_run *next = nullptr; // the runs of this method, for the end of all
    ubus_context *ctx = nullptr;
    ubus_request_data request{};
    char host[diag::kHostMaxLength + 1] = {};
    diag::ping_arguments args{};
    int family = AF_INET;     // of the destination: IPv4 until a lookup says otherwise
    sockaddr_storage destination{};
    diag::host_lookup *lookup = nullptr;
    diag::echo_run *echo = nullptr;
    std::optional<diag::probe_loop> loop;

    ~ping_run()
    {
        loop.reset();
        diag::echo_run_close(echo);
        if (lookup)
            diag::lookup_cancel(lookup);
    }
};

ping_run *admitted = nullptr;

// Logged when the protocol table lacks ICMP, as the routines always did.
void check_icmp_protocol()
{
    if (!::getprotobyname("ICMP"))
        diag_log_as(LOG_CRIT, kHandlerName,
                    "libdiagnostics{%s, %d}:Fetching protocol info failed, setting to default\n");
}

void unlink_run(ping_run *run)
{
    for (ping_run **at = &admitted; *at; at = &(*at)->next)
        if (*at == run) {
            *at = run->next;
            return;
        }
}

void notify_probe(const ping_run &run, const diag::echo_note &note)
{
    diag::address_text_buffer answerer;
    diag::probe_status status = diag::probe_status::error;
    const char *from = "";
    if (note.status == diag::echo_status::reply || note.status == diag::echo_status::error)
        from = diag::address_text(note.answerer, answerer);
    if (note.status == diag::echo_status::reply)
        status = diag::probe_status::reply;
    else if (note.status == diag::echo_status::no_reply)
        status = diag::probe_status::no_reply;
    diag::ping_probe_progress progress{run.host,       note.number,    status, from, note.icmp_type,
                                       note.icmp_code, static_cast<uint32_t>(note.rtt_us)};
    diag::progress_ping_probe_send(run.ctx, &diag_object, progress);
}

void on_probe(void *context, const diag::echo_note &note)
{
    notify_probe(*static_cast<const ping_run *>(context), note);
}

// The file, then the event and notification, then the caller's status: a
// listener reading the file on the event sees this run.
int report_run(const ping_run &run, diag::ping_end end, const diag::echo_tally *tally)
{
    int succ = tally ? tally->succ_count : 0;
    int fail = tally ? tally->fail_count : 0;
    bool success = tally && tally->result == 0 && tally->succ_count + tally->fail_count > 0;
    char state[32];
    memset_s(state, sizeof state, 0, sizeof state);
    sprintf_s(state, sizeof state, "%s", success ? "Success" : "Failed");
    diag::ping_outcome outcome{state, run.args.host, succ, fail};
    int written = diag::status_file_write(DIAG_PING_STATUS_FILE, ::getpid(), diag::ping_status_writer, &outcome);
    if (written != 0)
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:ping status file %s not written: %s\n",
                    DIAG_PING_STATUS_FILE, std::strerror(-written));

    diag::address_text_buffer source;
    source[0] = '\0';
    if (tally && tally->sent > 0)
        diag::address_text(tally->source, source);
    diag::ping_result result{end,  run.args.host, run.args.count, run.args.size, succ, fail,
                             tally ? tally->times : diag::ping_times{},
                             run.family, source, written == 0};
    diag::results_ping_send(run.ctx, &diag_object, result);
    return written == 0 ? UBUS_STATUS_OK : UBUS_STATUS_SYSTEM_ERROR;
}

diag::ping_end end_of(const diag::echo_tally &tally)
{
    switch (tally.end) {
    case diag::echo_end::send_failed:
        return diag::send_error_is_no_route(tally.send_error) ? diag::ping_end::no_route : diag::ping_end::internal;
    case diag::echo_end::failed:
        return diag::ping_end::internal;
    case diag::echo_end::no_probe:
        return diag::ping_end::no_probe;
    default:
        return diag::ping_end::probed;
    }
}

// Answers the call and lets the run go; the next waiting run may start.
void finish(ping_run *run, diag::ping_end end, const diag::echo_tally *tally)
{
    int status = report_run(*run, end, tally);
    ubus_complete_deferred_request(run->ctx, &run->request, status);
    unlink_run(run);
    diag::turn_leave(run->turn);
    diag::malloc_delete(run);
}

void probing_ended(void *context)
{
    auto *run = static_cast<ping_run *>(context);
    const diag::echo_tally &tally = diag::echo_run_tally(run->echo);
    finish(run, end_of(tally), &tally);
}

// Its turn has come: opens the run's sockets and hands it to the loop; a run
// that cannot start is answered at once.
void start_probing(diag::turn *self)
{
    auto *run = reinterpret_cast<ping_run *>(self);
    diag::echo_request request;
    request.destination = run->destination;
    request.count = run->args.count;
    request.payload_size = static_cast<std::size_t>(run->args.size);
    request.wait_us = kAnswerWaitUs;
    request.pause_us = run->args.pause_us;
    request.shared_budget = diag::process_send_budget();
    run->echo = diag::echo_run_open(request, on_probe, run);
    if (!run->echo) {
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -ENOMEM,
                    std::strerror(ENOMEM));
        finish(run, diag::ping_end::internal, nullptr);
        return;
    }
    int rc = diag::echo_run_start(run->echo);
    if (rc != 0) {
        errno = -rc;
        if (rc == -ENOMEM)
            diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", rc, std::strerror(-rc));
        else
            std::perror(diag::echo_run_has_socket(run->echo) ? "Setsockopt error" : "socket error");
        diag::echo_tally tally = diag::echo_run_tally(run->echo);
        tally.fail_count = rc == -ENOMEM ? 0 : 1;
        finish(run, diag::ping_end::internal, &tally);
        return;
    }
    run->loop.emplace(diag::echo_run_engine(run->echo), probing_ended, run);
    run->loop->start();
}

void on_resolved(void *context, int status, const sockaddr_storage *address)
{
    auto *run = static_cast<ping_run *>(context);
    run->lookup = nullptr;
    if (status == DIAG_LOOKUP_CANCELED) {
        finish(run, diag::ping_end::canceled, nullptr);
        return;
    }
    if (status != 0 || !address) {
        std::fprintf(stderr, "unknown host %s\n", run->host);
        finish(run, diag::ping_end::unresolved, nullptr);
        return;
    }
    run->destination = *address;
    run->family = address->ss_family;
    if (run->args.count <= 0) {
        finish(run, diag::ping_end::no_probe, nullptr);
        return;
    }
    diag::turn_wait(run->turn);
}

ping_run *admit(ubus_context *ctx, ubus_request_data *req, const diag::ping_arguments &args)
{
    auto *run = diag::malloc_new<ping_run>();
    if (!run)
        return nullptr;
    if (strcpy_s(run->host, sizeof run->host, args.host) != 0 ||
        !diag::turn_admit(run->turn, req->peer, start_probing)) {
        diag::malloc_delete(run);
        return nullptr;
    }
    run->args = args;
    run->args.host = run->host;
    run->ctx = ctx;
    run->next = admitted;
    admitted = run;
    return run;
}

} // namespace

namespace diag {

void pings_end_all()
{
    // No waiting run starts now; lookups answer first, each as canceled
    // (finish() unlinks it).
    turns_close();
    lookups_end_all();
    while (admitted) {
        ping_run *run = admitted;
        if (run->turn.probing && run->loop) {
            // What is out now is not measured: the counts stay what the ended probes made them.
            run->loop->detach();
            diag::echo_run_stop(run->echo);
            const diag::echo_tally &tally = diag::echo_run_tally(run->echo);
            finish(run, end_of(tally), &tally);
        } else {
            finish(run, diag::ping_end::canceled, nullptr);
        }
    }
}

} // namespace diag

extern "C" int ping_diagnostics(struct ubus_context *ctx, struct ubus_object *,
                                struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
    std::fputs("entered ping diagnostics\n", stderr);

    struct blob_attr *slots[__PING_MAX];
    memset_s(slots, sizeof slots, 0, sizeof slots);
    if (msg)
        blobmsg_parse(ping_policy, __PING_MAX, slots, blob_data(msg), blob_len(msg));

    diag::ping_arguments args{};
    int status = diag::ping_arguments_take(slots, &args);
    if (status != UBUS_STATUS_OK)
        return status;

    check_icmp_protocol();
    ping_run *run = admit(ctx, req, args);
    if (!run) {
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:%d runs admitted, ping of %s refused\n",
                    diag::turns_admitted(), args.host);
        return DIAG_PING_BUSY_STATUS;
    }
    ubus_defer_request(ctx, req, &run->request);
    run->lookup = diag::lookup_host(run->host, diag::family_rule::any, on_resolved, run);
    if (!run->lookup) {
        // Only memory can stop a lookup from starting.
        finish(run, diag::ping_end::internal, nullptr);
    }
    return UBUS_STATUS_OK;
}
