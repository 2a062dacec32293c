/*
 * Runs DNS lookup tests for bus calls without blocking the loop. A call is checked, put on a list
 * and its request deferred; a given DNS server is resolved first, then one channel per query type
 * is opened. Each repetition asks for A and AAAA, joins the two replies into a row and announces
 * it, and a timer starts the next. Every run ends in finish, which answers the call, takes the run
 * off the list and frees it, so no caller may touch a run after a call that can reach finish. The
 * list and its count have no lock: everything here belongs on the uloop thread.
 */
#include "tr181_nslookup.h"
#include "progress.h"

#include "diagnosticsd.h"
#include "dns_query_loop.h"
#include "event_send.h"
#include "ping_runs.h"
#include "resolver_loop.h"
#include "tr181_nslookup_results.h"
#include "tr181_object.h"
#include "tr181_runs.h"

#include "diag/address_text.h"
#include "diag/unique.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <net/if.h>

namespace {

// The A query first, then AAAA: the rows list IPv4 addresses first.
constexpr diag::dns_type kLegTypes[] = {diag::dns_type::a, diag::dns_type::aaaa};
// Must equal the number of entries in kLegTypes, which is indexed up to this bound.
constexpr int kLegs = 2;

struct nslookup_run;

// What a query's done gets back: its run and which leg it is.
struct leg {
    nslookup_run *run;
    int index;
};

// One call's state from acceptance to answer. The timer, the server lookup and the queries hold
// pointers into it, so it must stay at one address while it lives.
struct nslookup_run {
    uloop_timeout next_step{}; // starts a repetition from the loop
    nslookup_run *next = nullptr;
    uint32_t run_id = 0;
    ubus_context *ctx = nullptr;
    ubus_request_data request{};
    diag::tr181_nslookup_request input{};
    diag::host_lookup *server_lookup = nullptr;
    char name[diag::kDnsNameSize]{}; // HostName as asked: with the domain when bare
    diag::address_text_buffer server_ip{};
    diag::dns_loop *channels[kLegs]{};
    leg legs[kLegs]{};
    diag::dns_reply replies[kLegs]{};
    // Queries of the current repetition still to report; the repetition ends when this reaches 0.
    int legs_out = 0;
    diag::tr181_lookup_result *rows = nullptr; // input.repetitions entries
    // Rows filled so far, which is also the index of the next free one.
    uint32_t rows_done = 0;

    // Whatever could call back into the run is stopped before its rows are released.
    ~nslookup_run()
    {
        uloop_timeout_cancel(&next_step);
        diag::lookup_cancel(server_lookup);
        for (diag::dns_loop *channel : channels)
            diag::dns_loop_close(channel);
        std::free(rows);
    }
};

nslookup_run *runs = nullptr;
int run_count = 0;

nslookup_run *run_of_step(uloop_timeout *timer)
{
    // The loop hands back only the timer, so the run is found by subtracting the member's offset
    // from its address.
    return reinterpret_cast<nslookup_run *>(reinterpret_cast<char *>(timer) - offsetof(nslookup_run, next_step));
}

void unlink_run(nslookup_run *run)
{
    // The walk holds the address of the link rather than the node, so removing the first run needs
    // no special case. A run that is not listed leaves the count alone.
    for (nslookup_run **at = &runs; *at; at = &(*at)->next)
        if (*at == run) {
            *at = run->next;
            --run_count;
            return;
        }
}

int build_row(blob_buf *buf, const void *what);

// The single exit of a run. It may be called at any stage: rows_done limits the answer to finished
// rows, so a run cancelled after 2 of 5 repetitions reports 2.
void finish(nslookup_run *run, diag::tr181_nslookup_status status)
{
    // The outcome borrows its texts and rows from the run, so it has to be built and sent before
    // the run is deleted.
    diag::tr181_nslookup_outcome outcome{status, run->run_id, run->input.host_name, run->input.dns_server,
                                         std::span<const diag::tr181_lookup_result>(run->rows, run->rows_done)};
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) == 0 && diag::tr181_nslookup_result_build(&buf, outcome) == 0)
        diag::tr181_send_result(run->ctx, &run->request, run->run_id, buf.head, DIAG_TR181_NSLOOKUP_EVENT,
                                DIAG_TR181_NSLOOKUP_NOTIFICATION);
    else if (run->ctx)
        ubus_complete_deferred_request(run->ctx, &run->request, UBUS_STATUS_NO_MEMORY);
    blob_buf_free(&buf);
    unlink_run(run);
    diag::malloc_delete(run);
}

struct row_progress {
    uint32_t run_id;
    const char *host_name;
    uint32_t number;
    const diag::tr181_lookup_result *row;
};

int build_row(blob_buf *buf, const void *what)
{
    const auto &p = *static_cast<const row_progress *>(what);
    return diag::tr181_lookup_progress_build(buf, p.run_id, p.host_name, p.number, *p.row);
}

void announce_row(const nslookup_run &run, const diag::tr181_lookup_result &row)
{
    // rows_done has already been raised for this row, so the first one is announced as number 1.
    // The record lives on this stack frame and must not be kept beyond the call.
    row_progress progress{run.run_id, run.input.host_name, static_cast<uint32_t>(run.rows_done), &row};
    diag::progress_send(run.ctx, &tr181_object, DIAG_TR181_NSLOOKUP_RESULT_NOTIFICATION, build_row, &progress);
}

void end_repetition(nslookup_run *run)
{
    // The index stays below input.repetitions, because the repetition that fills the last row ends
    // the run instead of starting another.
    diag::tr181_lookup_result &row = run->rows[run->rows_done++];
    row = diag::tr181_lookup_combine(run->replies[0], run->replies[1], run->server_ip);
    announce_row(*run, row);
    if (run->rows_done == run->input.repetitions) {
        finish(run, diag::tr181_nslookup_status::complete);
        return;
    }
    // From the loop: a repetition whose queries all fail at once would
    // otherwise start the next from within this one.
    uloop_timeout_set(&run->next_step, 0);
}

void on_leg(void *context, const diag::dns_reply &reply)
{
    auto &done = *static_cast<leg *>(context);
    nslookup_run *run = done.run;
    run->replies[done.index] = reply;
    // The leg is part of the run, and end_repetition may free both, so nothing may follow this
    // call.
    if (--run->legs_out == 0)
        end_repetition(run);
}

void start_repetition(uloop_timeout *timer)
{
    nslookup_run *run = run_of_step(timer);
    run->legs_out = kLegs;
    for (int i = 0; i < kLegs; ++i) {
        // Both replies start out as failed, so a query that never starts does not leave the
        // previous repetition's reply to be combined again.
        run->replies[i] = diag::dns_reply{};
        run->replies[i].status = DIAG_QUERY_FAILED;
    }
    int failed = 0;
    for (int i = 0; i < kLegs; ++i)
        if (diag::dns_loop_query(run->channels[i], run->name, kLegTypes[i], on_leg, &run->legs[i]) < 0)
            ++failed;
    // A query that could not start has no done to wait for.
    run->legs_out -= failed;
    // With one of two queries failing to start, 2 - 1 = 1 and the other's reply ends the
    // repetition; with both failing the count is 0 and it has to end here, as no reply will come.
    if (run->legs_out == 0)
        end_repetition(run);
}

// The server is known: a channel per query type, both asking it alone.
void start_lookups(nslookup_run *run, const sockaddr_storage *server)
{
    diag::dns_channel_config config{};
    if (server)
        config.server = *server;
    std::snprintf(config.device, sizeof config.device, "%s", run->input.interface);
    config.timeout_ms = run->input.timeout_ms;
    for (int i = 0; i < kLegs; ++i) {
        int error = 0;
        run->channels[i] = diag::dns_loop_open(config, &error);
        if (!run->channels[i]) {
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:run %u: no DNS channel: %d\n", run->run_id, error);
            // Deleting the run also closes a channel opened in an earlier pass of this loop.
            finish(run, diag::tr181_nslookup_status::internal);
            return;
        }
        run->legs[i] = leg{run, i};
    }
    sockaddr_storage asked{};
    // Read back from the channel, because without a DNSServer argument only the channel knows whom
    // it asks. If that fails, server_ip stays empty.
    if (diag::dns_loop_server(run->channels[0], &asked) == 0)
        diag::address_text(asked, run->server_ip);
    // A bare name that cannot take the domain is asked as it is.
    if (diag::dns_loop_qualify(run->channels[0], run->input.host_name, run->name, sizeof run->name) < 0)
        std::snprintf(run->name, sizeof run->name, "%s", run->input.host_name);
    // The callback must be set before the first repetition, whose end arms this timer. That
    // repetition is called directly, so with one repetition and two queries that cannot start, the
    // run is already gone when start_lookups returns.
    run->next_step.cb = start_repetition;
    start_repetition(&run->next_step);
}

void on_server(void *context, int status, const sockaddr_storage *address)
{
    auto *run = static_cast<nslookup_run *>(context);
    // The lookup has reported and is over; clearing the pointer first keeps the destructor from
    // cancelling it.
    run->server_lookup = nullptr;
    if (status == DIAG_LOOKUP_CANCELED) {
        finish(run, diag::tr181_nslookup_status::canceled);
        return;
    }
    if (status != DIAG_LOOKUP_FOUND || !address) {
        finish(run, diag::tr181_nslookup_status::dns_server_not_resolved);
        return;
    }
    start_lookups(run, address);
}

bool cancel(uint32_t run_id)
{
    for (nslookup_run *run = runs; run; run = run->next)
        if (run->run_id == run_id) {
            // finish frees the run, so the loop has to be left here rather than step to run->next.
            // False means that no run in this list has the identifier.
            finish(run, diag::tr181_nslookup_status::canceled);
            return true;
        }
    return false;
}

void end_all()
{
    // finish takes the first run off the list each time, so the loop always looks at a fresh head
    // and comes to an end.
    while (runs)
        finish(runs, diag::tr181_nslookup_status::canceled);
}

} // namespace

namespace diag {

void tr181_nslookup_register()
{
    tr181_add_run_kind({cancel, end_all});
}

int tr181_nslookup_runs()
{
    return run_count;
}

} // namespace diag

extern "C" int tr181_nslookup(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                              const char *, struct blob_attr *msg)
{
    diag::tr181_nslookup_request request{};
    // A well-formed device name is not enough: an interface that does not exist now is refused
    // before anything is allocated.
    if (diag::tr181_nslookup_request_take(msg, &request) != 0 ||
        (request.interface[0] && ::if_nametoindex(request.interface) == 0))
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (run_count >= diag::kTr181NslookupMaxRuns)
        return DIAG_PING_BUSY_STATUS;
    auto *run = diag::malloc_new<nslookup_run>();
    if (run)
        run->rows = static_cast<diag::tr181_lookup_result *>(
            std::calloc(request.repetitions, sizeof(diag::tr181_lookup_result)));
    if (!run || !run->rows) {
        diag::malloc_delete(run);
        return UBUS_STATUS_NO_MEMORY;
    }
    run->input = request;
    run->ctx = ctx;
    // Taken only once both allocations have succeeded, so a refused call uses up no identifier.
    run->run_id = diag::tr181_take_run_id();
    run->next = runs;
    runs = run;
    ++run_count;
    // From here on the answer goes out through finish, and the handler returns OK even if the run
    // fails at once. The run is listed and its request deferred before any step that could finish
    // it.
    ubus_defer_request(ctx, req, &run->request);
    if (!request.dns_server[0]) {
        start_lookups(run, nullptr);
        return UBUS_STATUS_OK;
    }
    run->server_lookup = diag::lookup_host(request.dns_server, diag::family_rule::any, on_server, run);
    if (!run->server_lookup)
        finish(run, diag::tr181_nslookup_status::internal);
    return UBUS_STATUS_OK;
}
