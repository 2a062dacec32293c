/*
 * Runs UDP echo measurements as heap objects passed from callback to callback. The call handler
 * checks the request, gains admission, links the run into a list and starts a host lookup; the
 * lookup's answer makes the run wait for its turn, and the turn opens an engine whose reports are
 * counted. Success, failure and cancelling all meet in finish_run, which builds the result, leaves
 * the turn and frees the run, so nobody may touch a run after it. The list and its counter have no
 * lock, so everything here must be called on one thread.
 */
#include "tr181_udp_echo.h"

#include "ping_runs.h"
#include "probe_loop.h"
#include "resolver_loop.h"
#include "tr181_runs.h"
#include "progress.h"
#include "tr181_object.h"
#include "tr181_udp_echo_results.h"
#include "turns.h"
#include "udp_echo_plus.h"

#include "diag/address_text.h"
#include "diag/echo_run.h"
#include "diag/engine_steps.h"
#include "diag/probe_engine.h"
#include "diag/unique.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <net/if.h>
#include <optional>

namespace {

// One call from admission to reply. The run owns its lookup, engine, loop and rows, and its
// destructor releases them, so it can be deleted at whatever stage it has reached.
struct udp_echo_run {
    diag::turn turn{}; // first: a turn's start finds its run
    udp_echo_run *next = nullptr;
    uint32_t run_id = 0;
    ubus_context *ctx = nullptr;
    ubus_request_data request{};
    diag::tr181_udp_echo_request input{};
    diag::host_lookup *lookup = nullptr;
    bool resolved = false;
    sockaddr_storage destination{};
    diag::tr181_status status = diag::tr181_status::complete;
    // Tells a status that was decided from the initial complete, which stands when nothing went
    // wrong.
    bool status_set = false;

    diag::probe_engine *engine = nullptr;
    std::optional<diag::probe_loop> loop;
    bool echo_plus = false;
    int64_t sent_at_us = 0; // wall clock, of the probe that is out
    uint32_t sent = 0;
    uint32_t success = 0;
    uint32_t failure = 0;
    uint64_t sum_us = 0;
    uint32_t min_us = 0;
    uint32_t max_us = 0;
    diag::tr181_udp_echo_row *rows = nullptr; // row_room entries when asked for
    uint32_t row_room = 0;
    uint32_t row_count = 0;

    ~udp_echo_run()
    {
        // The loop was built on the engine, so it goes before the engine is closed.
        loop.reset();
        diag::engine_close(engine);
        diag::lookup_cancel(lookup);
        std::free(rows);
    }
};

udp_echo_run *runs = nullptr;
int run_count = 0;

int64_t wall_clock_us()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// The first status wins. A run whose send failed with ENETUNREACH keeps its error even if a cancel
// arrives before it is finished.
void set_status(udp_echo_run &run, diag::tr181_status status)
{
    if (run.status_set)
        return;
    run.status = status;
    run.status_set = true;
}

// The model's UDP echo has no "no route" state: a host the datagrams cannot
// reach (no route, the device gone, too big for the path) is Error_Other,
// anything else (descriptors, memory) Error_Internal.
diag::tr181_status status_of_error(int error)
{
    switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case ENODEV:
    case ENXIO:
    case EMSGSIZE:
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
        return diag::tr181_status::other;
    default:
        return diag::tr181_status::internal;
    }
}

// Walks the links rather than the runs, so removing the head needs no special case: at then points
// to runs itself. A run that is not in the list changes neither the list nor the count.
void unlink_run(udp_echo_run *run)
{
    for (udp_echo_run **at = &runs; *at; at = &(*at)->next)
        if (*at == run) {
            *at = run->next;
            --run_count;
            return;
        }
}

// The single end of a linked run, whether it was canceled, never resolved or probed to its end. It
// works with whatever the run has reached: without an address or an engine the matching texts stay
// empty. The run is freed on return.
void finish_run(udp_echo_run *run)
{
    run->loop.reset();
    // The engine's own failure counts only if no status was set earlier, by a failed send or a
    // cancel for instance. This has to happen before the outcome copies the status.
    if (run->engine && !run->status_set && diag::engine_end(run->engine) == diag::probe_end::failed)
        set_status(*run, status_of_error(diag::engine_error(run->engine)));
    diag::address_text_buffer host_address, used;
    host_address[0] = used[0] = '\0';
    if (run->resolved)
        diag::address_text(run->destination, host_address);
    if (run->engine)
        diag::address_text(diag::engine_source(run->engine), used);
    // The outcome borrows the run's host and rows and the local text buffers, so the result must
    // be built before the run is deleted. The address family is given as 0 when no datagram left,
    // even if the host was resolved.
    diag::tr181_udp_echo_outcome outcome{run->status,
                                         run->run_id,
                                         run->input.host,
                                         host_address,
                                         run->sent > 0 ? run->destination.ss_family : 0,
                                         used,
                                         run->success,
                                         run->failure,
                                         run->sum_us,
                                         run->min_us,
                                         run->max_us,
                                         std::span<const diag::tr181_udp_echo_row>(run->rows, run->row_count)};
    blob_buf buf{};
    // If the set cannot be built, the deferred call is still completed, with an out of memory
    // status, so that its caller is not left waiting.
    if (blobmsg_buf_init(&buf) == 0 && diag::tr181_udp_echo_result_build(&buf, outcome) == 0)
        diag::tr181_send_result(run->ctx, &run->request, run->run_id, buf.head, DIAG_TR181_UDP_ECHO_EVENT,
                             DIAG_TR181_UDP_ECHO_NOTIFICATION);
    else if (run->ctx)
        ubus_complete_deferred_request(run->ctx, &run->request, UBUS_STATUS_NO_MEMORY);
    blob_buf_free(&buf);
    // The run leaves the list before its memory goes, or a later cancel would walk into freed
    // memory.
    unlink_run(run);
    diag::turn_leave(run->turn);
    diag::malloc_delete(run);
}

// Carries the run and its row through the untyped pointer that build_packet gets. Both are only
// borrowed for the length of the progress_send call.
struct packet_progress {
    const udp_echo_run *run;
    const diag::tr181_udp_echo_row *row;
};

int build_packet(blob_buf *buf, const void *what)
{
    const auto &p = *static_cast<const packet_progress *>(what);
    return diag::tr181_udp_echo_packet_build(buf, p.run->run_id, p.run->input.host, p.row->test_gen_sn, *p.row);
}

// A repetition has ended: counted, kept as a row while there is room, and
// announced.
void repetition_over(udp_echo_run &run, const diag::tr181_udp_echo_row &row)
{
    if (row.success) {
        const uint32_t rtt = row.response_time_us;
        // The minimum starts at 0, so the first success has to set it whatever its time. Answers
        // after 300, 200 and 500 us leave min 200, max 500 and sum 1000.
        run.min_us = run.success == 0 || rtt < run.min_us ? rtt : run.min_us;
        run.max_us = rtt > run.max_us ? rtt : run.max_us;
        run.sum_us += rtt;
        ++run.success;
    } else {
        ++run.failure;
    }
    // Rows past the room are dropped but still counted and announced. Without individual results
    // the room is 0 and rows stays null, so nothing is written.
    if (run.row_count < run.row_room)
        run.rows[run.row_count++] = row;
    const packet_progress progress{&run, &row};
    diag::progress_send(run.ctx, &tr181_object, DIAG_TR181_UDP_ECHO_PACKET_NOTIFICATION, build_packet, &progress);
}

// Turns the engine's reports into counts and rows. A sent report only stamps the time and counts
// the datagram; the answered or timed_out report that follows closes the repetition using that
// stamp, which works because one probe is out at a time.
diag::probe_next on_probe(void *context, const diag::probe_report &report)
{
    auto &run = *static_cast<udp_echo_run *>(context);
    const auto number = static_cast<uint32_t>(report.number);
    switch (report.event) {
    case diag::probe_event::sent:
        run.sent_at_us = wall_clock_us();
        ++run.sent;
        return diag::probe_next::go_on;
    case diag::probe_event::answered: {
        // An ICMP error on the socket (a closed port, an unreachable host)
        // ends the repetition without an echo.
        const std::span<const uint8_t> answer(report.message.data(), report.message.size());
        repetition_over(run, diag::tr181_udp_echo_row_of(number, run.sent_at_us, report.echo_reply ? &answer : nullptr,
                                                         report.rtt_us, run.echo_plus));
        return diag::probe_next::go_on;
    }
    case diag::probe_event::timed_out:
        repetition_over(run, diag::tr181_udp_echo_row_of(number, run.sent_at_us, nullptr, 0, false));
        return diag::probe_next::go_on;
    case diag::probe_event::send_failed:
        // The run ends here; the datagram that did not leave failed too.
        set_status(run, status_of_error(report.error));
        // The time is taken now because sent_at_us still holds the previous probe's stamp, or 0 if
        // this was the first. The sent count is left alone, so a first send that fails reports no
        // address family.
        repetition_over(run, diag::tr181_udp_echo_row_of(number, wall_clock_us(), nullptr, 0, false));
        return diag::probe_next::stop;
    }
    return diag::probe_next::stop;
}

void probing_ended(void *context)
{
    finish_run(static_cast<udp_echo_run *>(context));
}

// Translates the checked request into the engine's units: a timeout of 1000 ms becomes 1000000 us.
// The widening to 64 bits comes before the multiplication, so the product cannot wrap in 32 bits.
diag::probe_plan plan_of(const udp_echo_run &run)
{
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::udp_echo;
    plan.destination = run.destination;
    plan.payload_size = run.input.data_block_size;
    plan.count = static_cast<int>(run.input.repetitions);
    plan.wait_us = int64_t{run.input.timeout_ms} * 1000;
    plan.interval_us = int64_t{run.input.inter_transmission_ms} * 1000;
    // DSCP is the upper six bits of the traffic class byte, hence the shift: 46 becomes 184, with
    // the two ECN bits left at 0.
    plan.traffic_class = static_cast<int>(run.input.dscp << 2);
    plan.shared_budget = diag::process_send_budget();
    if (run.echo_plus) {
        plan.server_bytes_at = diag::kEchoPlusServerFieldsAt;
        plan.server_bytes = diag::kEchoPlusServerFieldsSize;
    }
    std::snprintf(plan.interface, sizeof plan.interface, "%s", run.input.interface);
    return plan;
}

// Its turn has come.
void start_probing(diag::turn *self)
{
    // The cast from turn to run holds only while turn is the first member of udp_echo_run.
    auto *run = reinterpret_cast<udp_echo_run *>(self);
    run->engine = diag::engine_open(plan_of(*run), on_probe, run);
    // An engine that could not be opened is treated as -ENOMEM, which status_of_error maps to
    // internal. A start error is a negative errno, so it is negated before the mapping:
    // -ENETUNREACH becomes other.
    const int rc = run->engine ? diag::engine_start(run->engine) : -ENOMEM;
    if (rc != 0) {
        set_status(*run, status_of_error(-rc));
        finish_run(run);
        return;
    }
    // The loop is created only once the engine has started, so cancel_run can take its presence as
    // the sign that probing is under way.
    run->loop.emplace(run->engine, probing_ended, run);
    run->loop->start();
}

void set_port(sockaddr_storage &address, uint16_t port)
{
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
}

// Either finishes the run or fills in the destination and queues for a turn; probing starts later,
// in start_probing.
void on_resolved(void *context, int status, const sockaddr_storage *address)
{
    auto *run = static_cast<udp_echo_run *>(context);
    // The lookup is over, so the pointer is cleared first; otherwise the destructor would cancel
    // it again when finish_run deletes the run.
    run->lookup = nullptr;
    if (status == DIAG_LOOKUP_CANCELED) {
        set_status(*run, diag::tr181_status::canceled);
        finish_run(run);
        return;
    }
    if (status != DIAG_LOOKUP_FOUND || !address) {
        set_status(*run, diag::tr181_status::cannot_resolve_host_name);
        finish_run(run);
        return;
    }
    run->destination = *address;
    set_port(run->destination, static_cast<uint16_t>(run->input.port));
    run->resolved = true;
    diag::turn_wait(run->turn);
}

// Ends a run at any stage: a pending lookup is canceled, a probing loop is taken down, and a run
// still waiting for its turn needs only the turn_leave in finish_run.
void cancel_run(udp_echo_run *run)
{
    set_status(*run, diag::tr181_status::canceled);
    diag::lookup_cancel(run->lookup);
    // Cleared so that the destructor does not cancel the same lookup a second time.
    run->lookup = nullptr;
    if (run->loop) {
        // The loop is detached and dropped before the engine is stopped, because its end callback
        // would call finish_run on a run that is finished just below.
        run->loop->detach();
        run->loop.reset();
        diag::engine_stop(run->engine);
    }
    finish_run(run);
}

bool cancel(uint32_t run_id)
{
    for (udp_echo_run *run = runs; run; run = run->next)
        if (run->run_id == run_id) {
            // The run is freed by this call, so the search has to return at once instead of
            // reading run->next.
            cancel_run(run);
            return true;
        }
    return false;
}

void end_all()
{
    // Starts from the head each time: cancel_run unlinks and frees it, so runs moves on by itself
    // and the loop ends with an empty list.
    while (runs)
        cancel_run(runs);
}

} // namespace

namespace diag {

void tr181_udp_diagnostics_register()
{
    tr181_add_run_kind({cancel, end_all});
    tr181_add_run_kind({tr181_server_selection_cancel, tr181_server_selection_end_all});
}

int tr181_udp_echo_runs()
{
    return run_count;
}

} // namespace diag

// Until the run is linked and the request deferred, a refusal is a plain return value and the run
// is simply deleted. After that the answer goes through the deferred request.
extern "C" int tr181_udp_echo(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                              const char *, struct blob_attr *msg)
{
    diag::tr181_udp_echo_request request{};
    if (diag::tr181_udp_echo_request_take(msg, &request) != 0 ||
        (request.interface[0] && ::if_nametoindex(request.interface) == 0))
        return UBUS_STATUS_INVALID_ARGUMENT;
    auto *run = diag::malloc_new<udp_echo_run>();
    if (!run)
        return UBUS_STATUS_NO_MEMORY;
    run->input = request;
    // The size alone decides: the default 24 bytes hold the 20 byte header and make an Echo Plus
    // request, while 16 bytes make a plain one.
    run->echo_plus = request.data_block_size >= diag::kEchoPlusHeaderSize;
    if (request.individual_results) {
        // The room is capped, so 1000 repetitions keep the first 256 rows, while 5 repetitions
        // allocate only 5.
        run->row_room = request.repetitions < diag::kTr181UdpEchoMaxResults ? request.repetitions
                                                                            : diag::kTr181UdpEchoMaxResults;
        run->rows = static_cast<diag::tr181_udp_echo_row *>(std::calloc(run->row_room, sizeof(diag::tr181_udp_echo_row)));
        if (!run->rows) {
            diag::malloc_delete(run);
            return UBUS_STATUS_NO_MEMORY;
        }
    }
    // Admission comes before the run id and the list, so a refused call uses up no id and leaves
    // nothing to unlink.
    if (!diag::turn_admit(run->turn, req->peer, start_probing)) {
        diag::malloc_delete(run);
        return DIAG_PING_BUSY_STATUS;
    }
    run->ctx = ctx;
    run->run_id = diag::tr181_take_run_id();
    run->next = runs;
    runs = run;
    ++run_count;
    ubus_defer_request(ctx, req, &run->request);
    run->lookup = diag::lookup_host(run->input.host, diag::tr181_family_rule(request.protocol), on_resolved, run);
    // The call has already been deferred, so this failure is reported as a result with status
    // internal, and the handler still returns OK.
    if (!run->lookup) {
        set_status(*run, diag::tr181_status::internal);
        finish_run(run);
    }
    return UBUS_STATUS_OK;
}
