// The agents' IPPing and TraceRoute, and Cancel. Each call is a run with an
// id of its own: the handler checks the input, defers its reply and hands
// the host to the resolver; the run takes its turn with every other run
// (turns.h) and probes on the loop. Its reply is the result set, which also
// goes out as the event and the notification. Nothing here waits.
#include "diagnosticsd.h"
#include "event_send.h"
#include "ping_runs.h"
#include "probe_loop.h"
#include "progress.h"
#include "resolver_loop.h"
#include "tr181_arguments.h"
#include "tr181_object.h"
#include "tr181_results.h"
#include "tr181_runs.h"
#include "turns.h"

#include "diag/address_text.h"
#include "diag/echo_run.h"
#include "diag/engine_steps.h"
#include "diag/probe_engine.h"
#include "diag/unique.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <optional>
#include <safe_str_lib.h>

namespace {

// A hop's reverse name is waited for this long after the trace has ended;
// then its address stands in.
constexpr int kNameWaitMs = 2000;
// With the terminator this leaves 255 characters; on_name cuts a longer name to fit.
constexpr std::size_t kNameSize = 256;

enum class run_kind { ping, trace };

// Plain data, so that calloc and a value-initialised assignment both give a fresh hop. A hop first
// collects its tries, then becomes final, then named, and is announced last. Only the hops below
// the run's hop_count are in use.
struct trace_hop_state {
    bool final;          // all its tries are done
    bool named;          // its name is known (or will not be)
    bool announced;
    bool answered;       // some try got an answer
    diag::tr181_try tries[diag::kTr181MaxNumberOfTries];
    uint32_t error_code;
    sockaddr_storage answerer; // of its last answer
    char address[diag::kAddressTextSize];
    char name[kNameSize];
    diag::host_lookup *name_lookup;
};

struct tr181_run;

// The handle a hop's reverse lookup gets back.
struct name_wait {
    // The pair is the context of a pending lookup, so it lives in the run's waits array, which
    // neither moves nor is freed before the destructor has cancelled the lookups.
    tr181_run *run;
    int hop;
};

// One IPPing or TraceRoute call from admission to reply. begin() links it into the runs list,
// on_resolved() queues it for its turn, start_probing() opens the echo run or the engine, and
// finish_run() answers and deletes it. Callbacks hold bare pointers to it, so whatever could still
// call back must be ended before it goes.
struct tr181_run {
    diag::turn turn{}; // first: a turn's start finds its run
    tr181_run *next = nullptr;
    run_kind kind = run_kind::ping;
    uint32_t run_id = 0;
    ubus_context *ctx = nullptr;
    ubus_request_data request{};
    diag::tr181_ping_request ping{};
    diag::tr181_trace_request trace{};
    diag::host_lookup *lookup = nullptr;
    bool resolved = false;
    sockaddr_storage destination{};
    diag::tr181_status status = diag::tr181_status::complete;
    // Tells a status that was decided from the initial "complete", which stands when nothing went
    // wrong.
    bool status_set = false;

    // IPPing
    diag::echo_run *echo = nullptr;
    // TraceRoute
    diag::probe_engine *engine = nullptr;
    // Allocated only when probing starts, so null while the run is resolving or waiting for its
    // turn.
    trace_hop_state *hops = nullptr; // max_hop_count entries
    int hop_count = 0;               // hops begun
    name_wait *waits = nullptr;      // one per hop
    bool reached = false;            // the destination answered
    uint32_t response_time_us = 0;
    bool probes_over = false;
    uloop_timeout name_deadline{};
    sockaddr_storage source{};

    std::optional<diag::probe_loop> loop;

    // The loop goes first because it was built on the engine closed further down. The lookups are
    // cancelled before hops and waits are freed, since their callbacks write to both.
    ~tr181_run()
    {
        loop.reset();
        uloop_timeout_cancel(&name_deadline);
        diag::echo_run_close(echo);
        diag::engine_close(engine);
        if (lookup)
            diag::lookup_cancel(lookup);
        if (hops)
            for (int i = 0; i < hop_count; ++i)
                diag::lookup_cancel(hops[i].name_lookup);
        std::free(hops);
        std::free(waits);
    }
};

// Head of the list of live runs, newest first. Each is owned by the list until finish_run() takes
// it out.
tr181_run *runs = nullptr;
uint32_t last_run_id = 0;

tr181_run *run_of_deadline(uloop_timeout *timer)
{
    // Steps back from the embedded timer to the run that holds it. It is valid only for a timer
    // that is a run's name_deadline.
    return reinterpret_cast<tr181_run *>(reinterpret_cast<char *>(timer) - offsetof(tr181_run, name_deadline));
}

// The last result sets, oldest first overwritten.
struct kept_result {
    uint32_t run_id;
    blob_attr *set;
};
// A ring in which each slot owns a heap copy of its set. tr181_result answers from here after the
// run itself is gone.
kept_result kept[diag::kTr181KeptResults];
int next_kept = 0;

diag::tr181_run_kind other_kinds[diag::kTr181MaxRunKinds];
int other_kind_count = 0;

uint32_t take_run_id()
{
    return diag::tr181_take_run_id();
}

// Walks the links rather than the runs, so taking out the head needs no case of its own.
void unlink_run(tr181_run *run)
{
    for (tr181_run **at = &runs; *at; at = &(*at)->next)
        if (*at == run) {
            *at = run->next;
            return;
        }
}

// The first status wins. After a cancel or an unreachable answer, whatever the engine reports as
// its end cannot replace it.
void set_status(tr181_run &run, diag::tr181_status status)
{
    if (run.status_set)
        return;
    run.status = status;
    run.status_set = true;
}

// Only the two errors that mean a missing route get their own status; any other failure to send
// counts as internal.
diag::tr181_status status_of_send_error(int error)
{
    return error == ENETUNREACH || error == EHOSTUNREACH ? diag::tr181_status::no_route_to_host
                                                         : diag::tr181_status::internal;
}

void send_result(tr181_run &run, blob_buf &buf, const char *event, const char *type)
{
    diag::tr181_send_result(run.ctx, &run.request, run.run_id, buf.head, event, type);
}

// ---- IPPing ----------------------------------------------------------------

void finish_ping(tr181_run *run)
{
    // There is no tally when the run ended before its echo run was opened, for example because the
    // name did not resolve. Every use below allows for that and reports zeros.
    const diag::echo_tally *tally = run->echo ? &diag::echo_run_tally(run->echo) : nullptr;
    // The tally's end is consulted only when no status was set before, so a canceled ping stays
    // "Canceled".
    if (tally && !run->status_set) {
        if (tally->end == diag::echo_end::send_failed)
            set_status(*run, status_of_send_error(tally->send_error));
        else if (tally->end == diag::echo_end::failed)
            set_status(*run, diag::tr181_status::internal);
    }
    diag::address_text_buffer host_address, used;
    host_address[0] = used[0] = '\0';
    if (run->resolved)
        diag::address_text(run->destination, host_address);
    if (tally && tally->sent > 0)
        diag::address_text(tally->source, used);
    diag::tr181_ping_outcome outcome{run->status,
                                     run->run_id,
                                     run->ping.host,
                                     host_address,
                                     tally && tally->sent > 0 ? run->destination.ss_family : 0,
                                     used,
                                     tally ? static_cast<uint32_t>(tally->succ_count) : 0,
                                     tally ? static_cast<uint32_t>(tally->fail_count) : 0,
                                     tally ? tally->times.sum_us : 0,
                                     tally ? tally->times.min_us : 0,
                                     tally ? tally->times.max_us : 0};
    blob_buf buf{};
    // The deferred request must be completed in either case, or the caller would go on waiting. If
    // the table cannot be built, the status alone is the answer.
    if (blobmsg_buf_init(&buf) == 0 && diag::tr181_ping_result_build(&buf, outcome) == 0)
        send_result(*run, buf, DIAG_TR181_IPPING_EVENT, DIAG_TR181_IPPING_NOTIFICATION);
    else if (run->ctx)
        ubus_complete_deferred_request(run->ctx, &run->request, UBUS_STATUS_NO_MEMORY);
    blob_buf_free(&buf);
}

int build_probe(blob_buf *buf, const void *what)
{
    return diag::tr181_probe_progress_build(buf, *static_cast<const diag::tr181_probe_progress *>(what));
}

void on_ping_probe(void *context, const diag::echo_note &note)
{
    auto &run = *static_cast<tr181_run *>(context);
    // Without subscribers nobody would receive the note, so the table is not built at all.
    if (!tr181_object.has_subscribers)
        return;
    diag::address_text_buffer from;
    from[0] = '\0';
    // Starts as an error, and only a reply or a silence changes it, so any other echo status shows
    // as "Error".
    diag::tr181_probe_status status = diag::tr181_probe_status::error;
    if (note.status == diag::echo_status::reply || note.status == diag::echo_status::error)
        diag::address_text(note.answerer, from);
    if (note.status == diag::echo_status::reply)
        status = diag::tr181_probe_status::reply;
    else if (note.status == diag::echo_status::no_reply)
        status = diag::tr181_probe_status::no_reply;
    diag::tr181_probe_progress progress{run.run_id, run.ping.host, static_cast<uint32_t>(note.number), status, from,
                                        note.status == diag::echo_status::reply ? static_cast<uint32_t>(note.rtt_us)
                                                                                : 0};
    diag::progress_send(run.ctx, &tr181_object, DIAG_TR181_PROBE_NOTIFICATION, build_probe, &progress);
}

// ---- TraceRoute --------------------------------------------------------------

diag::tr181_hop hop_record(const trace_hop_state &hop)
{
    diag::tr181_hop out{};
    // The record borrows the texts of the hop state. It must not be used after the run's hops are
    // freed or the slot is reset.
    out.host = hop.name[0] ? hop.name : hop.address;
    out.address = hop.address;
    out.error_code = hop.error_code;
    for (uint32_t i = 0; i < diag::kTr181MaxNumberOfTries; ++i)
        out.tries[i] = hop.tries[i];
    return out;
}

struct hop_progress {
    uint32_t run_id;
    const char *host;
    uint32_t number;
    const diag::tr181_hop *hop;
    uint32_t tries;
};

int build_hop(blob_buf *buf, const void *what)
{
    const auto &p = *static_cast<const hop_progress *>(what);
    return diag::tr181_hop_progress_build(buf, p.run_id, p.host, p.number, *p.hop, p.tries);
}

// Hop notifications go out in order, each once the hop and its name are known.
void announce_hops(tr181_run &run)
{
    for (int i = 0; i < run.hop_count; ++i) {
        trace_hop_state &hop = run.hops[i];
        if (hop.announced)
            continue;
        // A hop that is not ready holds back all later ones. If hop 3 is done while hop 2 still
        // waits for its name, hop 3 goes out right after hop 2, in the same pass.
        if (!hop.final || !hop.named)
            return;
        // Marked even when nobody is subscribed, so a later subscriber gets the hops from then on
        // and not the earlier ones again.
        hop.announced = true;
        if (!tr181_object.has_subscribers)
            continue;
        diag::tr181_hop record = hop_record(hop);
        hop_progress progress{run.run_id, run.trace.host, static_cast<uint32_t>(i + 1), &record, run.trace.tries};
        diag::progress_send(run.ctx, &tr181_object, DIAG_TR181_HOP_NOTIFICATION, build_hop, &progress);
    }
}

void finish_run(tr181_run *run);

bool names_pending(const tr181_run &run)
{
    for (int i = 0; i < run.hop_count; ++i)
        if (!run.hops[i].named)
            return true;
    return false;
}

// Called as each name arrives. While probes are still out it does nothing, because
// trace_probes_over() makes the same check when they end.
void finish_trace_if_done(tr181_run *run)
{
    if (!run->probes_over || names_pending(*run))
        return;
    finish_run(run);
}

void on_name(void *context, int status, const char *name)
{
    auto *wait = static_cast<name_wait *>(context);
    tr181_run *run = wait->run;
    trace_hop_state &hop = run->hops[wait->hop];
    // The lookup is over once it calls back, so its handle is dropped before anything could cancel
    // it.
    hop.name_lookup = nullptr;
    hop.named = true;
    if (status == DIAG_LOOKUP_FOUND && name)
        std::snprintf(hop.name, sizeof hop.name, "%s", name);
    announce_hops(*run);
    // This may delete the run, so neither the run nor the hop may be touched after it.
    finish_trace_if_done(run);
}

// Closes a hop once; a second call does nothing. A hop that answered starts its reverse lookup
// here, while a silent one has no address to look up and counts as named at once.
void hop_final(tr181_run &run, int index)
{
    trace_hop_state &hop = run.hops[index];
    if (hop.final)
        return;
    hop.final = true;
    hop.named = true;
    if (hop.answered) {
        run.waits[index] = name_wait{&run, index};
        hop.name_lookup = diag::lookup_name(hop.answerer, on_name, &run.waits[index]);
        // If the lookup could not be started, no callback is due. The hop then counts as named,
        // and its address is shown instead.
        hop.named = hop.name_lookup == nullptr;
    }
    announce_hops(run);
}

bool is_unreachable(const sockaddr_storage &destination, uint8_t type)
{
    // "Destination unreachable" is type 1 in ICMPv6 and type 3 in ICMP for IPv4.
    return destination.ss_family == AF_INET6 ? type == 1 : type == 3;
}

// Files each report under its hop and tells the engine whether to go on. It never finishes the run
// itself; that happens in probing_ended() once the engine is through.
diag::probe_next on_trace_probe(void *context, const diag::probe_report &report)
{
    auto &run = *static_cast<tr181_run *>(context);
    int index = report.hop - 1;
    // The hops array has max_hop_count entries, so a report beyond them is ignored before anything
    // is written.
    if (index < 0 || index >= static_cast<int>(run.trace.max_hop_count))
        return diag::probe_next::go_on;
    // Opens every hop up to the reported one. If hop 3 reports while only hop 1 is open, hops 2
    // and 3 are both reset here, and the list has no gap.
    while (run.hop_count <= index)
        run.hops[run.hop_count++] = trace_hop_state{};
    trace_hop_state &hop = run.hops[index];
    const int try_index = report.try_index - 1;
    // Goes by the number of the try, not by how many have reported. A hop whose last try never
    // reports is closed in trace_probes_over().
    const bool last_try = report.try_index >= static_cast<int>(run.trace.tries);
    switch (report.event) {
    case diag::probe_event::sent:
        return diag::probe_next::go_on;
    case diag::probe_event::answered: {
        if (try_index >= 0 && try_index < static_cast<int>(diag::kTr181MaxNumberOfTries))
            hop.tries[try_index] = {true, static_cast<uint32_t>(report.rtt_us)};
        hop.answered = true;
        hop.error_code = report.icmp_code;
        hop.answerer = report.answerer;
        diag::address_text(report.answerer, hop.address);
        if (report.from_destination) {
            // Only the first answer from the destination sets the response time; later tries still
            // enter the hop's own list.
            if (!run.reached)
                run.response_time_us = static_cast<uint32_t>(report.rtt_us);
            run.reached = true;
        } else if (is_unreachable(run.destination, report.icmp_type)) {
            // A node before the destination says there is no way on.
            set_status(run, diag::tr181_status::no_route_to_host);
            hop_final(run, index);
            return diag::probe_next::stop;
        }
        if (last_try)
            hop_final(run, index);
        return diag::probe_next::go_on;
    }
    case diag::probe_event::timed_out:
        if (last_try)
            hop_final(run, index);
        return diag::probe_next::go_on;
    case diag::probe_event::send_failed:
        // Set before the engine stops, so the precise reason stands when trace_probes_over() looks
        // at the engine's end.
        set_status(run, status_of_send_error(report.error));
        return diag::probe_next::stop;
    }
    return diag::probe_next::stop;
}

void finish_trace(tr181_run *run)
{
    diag::address_text_buffer host_address, used;
    host_address[0] = used[0] = '\0';
    if (run->resolved)
        diag::address_text(run->destination, host_address);
    diag::address_text(run->source, used);
    diag::tr181_hop records[diag::kTr181MaxHopCount];
    // The records live in a fixed array on the stack, so the count is capped to its size.
    int n = run->hop_count < static_cast<int>(diag::kTr181MaxHopCount) ? run->hop_count
                                                                        : static_cast<int>(diag::kTr181MaxHopCount);
    for (int i = 0; i < n; ++i)
        records[i] = hop_record(run->hops[i]);
    diag::tr181_trace_outcome outcome{run->status,
                                      run->run_id,
                                      run->trace.host,
                                      host_address,
                                      run->engine ? run->destination.ss_family : 0,
                                      used,
                                      run->trace.tries,
                                      run->response_time_us,
                                      std::span<const diag::tr181_hop>(records, static_cast<std::size_t>(n))};
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) == 0 && diag::tr181_trace_result_build(&buf, outcome) == 0)
        send_result(*run, buf, DIAG_TR181_TRACEROUTE_EVENT, DIAG_TR181_TRACEROUTE_NOTIFICATION);
    else if (run->ctx)
        ubus_complete_deferred_request(run->ctx, &run->request, UBUS_STATUS_NO_MEMORY);
    blob_buf_free(&buf);
}

// Gives up on the names still missing. Every hop then counts as named, so announce_hops() can send
// the ones held back, with the address in place of the name.
void on_name_deadline(uloop_timeout *timer)
{
    tr181_run *run = run_of_deadline(timer);
    for (int i = 0; i < run->hop_count; ++i) {
        diag::lookup_cancel(run->hops[i].name_lookup);
        run->hops[i].name_lookup = nullptr;
        run->hops[i].named = true;
    }
    announce_hops(*run);
    finish_run(run);
}

// The probes are over: what the engine's end says, then the names.
void trace_probes_over(tr181_run *run)
{
    // From here on, the arrival of the last name may finish the run through
    // finish_trace_if_done().
    run->probes_over = true;
    if (run->engine) {
        run->source = diag::engine_source(run->engine);
        diag::probe_end end = diag::engine_end(run->engine);
        // Reaching the destination is tested before the engine's end. None of these replaces a
        // status set earlier, such as "no route" from a node on the way.
        if (run->reached)
            set_status(*run, diag::tr181_status::complete);
        else if (end == diag::probe_end::hop_limit)
            set_status(*run, diag::tr181_status::max_hop_count_exceeded);
        else if (end == diag::probe_end::failed)
            set_status(*run, diag::tr181_status::internal);
    }
    // Closes the hops whose last try did not report, for example those still open when the engine
    // stopped early. This may start further name lookups, so it comes before the check for pending
    // names.
    for (int i = 0; i < run->hop_count; ++i)
        if (!run->hops[i].final)
            hop_final(*run, i);
    if (names_pending(*run)) {
        run->name_deadline.cb = on_name_deadline;
        // Either the last name or this timer finishes the run, whichever comes first. The
        // destructor cancels the timer if the names win.
        uloop_timeout_set(&run->name_deadline, kNameWaitMs);
        return;
    }
    finish_run(run);
}

// ---- Every run -------------------------------------------------------------

void finish_run(tr181_run *run)
{
    // Probing is dropped first; the engine or echo run stays open, because the result is still
    // read from it.
    run->loop.reset();
    if (run->kind == run_kind::ping)
        finish_ping(run);
    else
        finish_trace(run);
    // The run leaves the list and the turns while its memory is still valid, as both links are
    // members of it. After the delete no caller may use the pointer.
    unlink_run(run);
    diag::turn_leave(run->turn);
    diag::malloc_delete(run);
}

void probing_ended(void *context)
{
    auto *run = static_cast<tr181_run *>(context);
    // A trace may still have names to wait for, whereas a ping has all it needs and is answered at
    // once.
    if (run->kind == run_kind::trace) {
        trace_probes_over(run);
        return;
    }
    finish_run(run);
}

diag::probe_plan trace_plan(const tr181_run &run)
{
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::udp;
    plan.destination = run.destination;
    plan.payload_size = run.trace.data_block_size;
    // Widened before the multiplication, so a long timeout in microseconds cannot overflow 32
    // bits: 5000 ms becomes 5000000 us.
    plan.wait_us = int64_t{run.trace.timeout_ms} * 1000;
    plan.first_hop = 1;
    plan.max_hop = static_cast<int>(run.trace.max_hop_count);
    plan.tries = static_cast<int>(run.trace.tries);
    plan.every_try = true;
    // The DSCP is the upper six bits of the traffic class, above the two ECN bits: 46 becomes 184.
    plan.traffic_class = static_cast<int>(run.trace.dscp << 2);
    plan.shared_budget = diag::process_send_budget();
    std::snprintf(plan.interface, sizeof plan.interface, "%s", run.trace.interface);
    return plan;
}

int start_trace_engine(tr181_run *run)
{
    // Sized by the request's hop limit, the same bound on_trace_probe() checks. When any step
    // fails, what was allocated stays with the run and is freed by its destructor.
    run->hops = static_cast<trace_hop_state *>(std::calloc(run->trace.max_hop_count, sizeof(trace_hop_state)));
    run->waits = static_cast<name_wait *>(std::calloc(run->trace.max_hop_count, sizeof(name_wait)));
    run->engine = run->hops && run->waits ? diag::engine_open(trace_plan(*run), on_trace_probe, run) : nullptr;
    if (!run->engine)
        return -ENOMEM;
    return diag::engine_start(run->engine);
}

int start_ping_run(tr181_run *run)
{
    diag::echo_request request;
    request.destination = run->destination;
    request.count = static_cast<int>(run->ping.repetitions);
    request.payload_size = run->ping.data_block_size;
    request.wait_us = int64_t{run->ping.timeout_ms} * 1000;
    request.pause_after_last = false;
    request.stop_at_silence = false;
    request.traffic_class = static_cast<int>(run->ping.dscp << 2);
    request.shared_budget = diag::process_send_budget();
    std::snprintf(request.interface, sizeof request.interface, "%s", run->ping.interface);
    run->echo = diag::echo_run_open(request, on_ping_probe, run);
    // Nothing is cleaned up here: start_probing() sees the error and finishes the run.
    if (!run->echo)
        return -ENOMEM;
    return diag::echo_run_start(run->echo);
}

// Its turn has come.
void start_probing(diag::turn *self)
{
    // The cast works because turn is the first member of the run.
    auto *run = reinterpret_cast<tr181_run *>(self);
    int rc = run->kind == run_kind::ping ? start_ping_run(run) : start_trace_engine(run);
    // The engine may be null at this point. trace_probes_over() allows for that and finishes the
    // trace. Either branch may delete the run, hence the return.
    if (rc != 0) {
        set_status(*run, diag::tr181_status::internal);
        if (run->kind == run_kind::trace)
            trace_probes_over(run);
        else
            finish_run(run);
        return;
    }
    // Both kinds are driven by the same loop: a ping lends the engine inside its echo run, a trace
    // its own.
    diag::probe_engine *engine = run->kind == run_kind::ping ? diag::echo_run_engine(run->echo) : run->engine;
    run->loop.emplace(engine, probing_ended, run);
    run->loop->start();
}

void on_resolved(void *context, int status, const sockaddr_storage *address)
{
    auto *run = static_cast<tr181_run *>(context);
    // Cleared first, so that neither cancel_run() nor the destructor cancels a lookup that has
    // already reported.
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
    // Stored before the size check, so a run refused for its size still reports the address its
    // host resolved to.
    run->destination = *address;
    run->resolved = true;
    // A datagram of the size asked for must fit the family found.
    if (run->kind == run_kind::ping && address->ss_family == AF_INET &&
        run->ping.data_block_size > diag::kTr181MaxDataBlockSizeIPv4) {
        set_status(*run, diag::tr181_status::other);
        finish_run(run);
        return;
    }
    // The run now waits until start_probing() is called for it.
    diag::turn_wait(run->turn);
}

bool interface_exists(const char *name)
{
    // An empty name means no interface was asked for, which is allowed.
    return name[0] == '\0' || ::if_nametoindex(name) != 0;
}

// Admits the run and starts its lookup; the reply is deferred from here on.
int begin(tr181_run *run, ubus_context *ctx, ubus_request_data *req, const char *host, diag::tr181_protocol protocol)
{
    // A refusal comes before the request is deferred, so the status is returned directly. The run
    // was never linked, and deleting it is enough.
    if (!diag::turn_admit(run->turn, req->peer, start_probing)) {
        diag::malloc_delete(run);
        return DIAG_PING_BUSY_STATUS;
    }
    run->ctx = ctx;
    run->run_id = take_run_id();
    run->next = runs;
    runs = run;
    // The run is linked and its request deferred before the lookup starts, because finish_run()
    // relies on both from the first failure on.
    ubus_defer_request(ctx, req, &run->request);
    run->lookup = diag::lookup_host(host, diag::tr181_family_rule(protocol), on_resolved, run);
    if (!run->lookup) {
        set_status(*run, diag::tr181_status::internal);
        finish_run(run);
    }
    // Also returned when the lookup could not start: the caller has then been answered through the
    // deferred request, and the run is already gone.
    return UBUS_STATUS_OK;
}

// Ends a run now, with what it measured: Canceled.
void cancel_run(tr181_run *run)
{
    // Set before anything is stopped, so that no later end of the probes can claim the status.
    set_status(*run, diag::tr181_status::canceled);
    if (run->lookup) {
        diag::lookup_cancel(run->lookup);
        run->lookup = nullptr;
    }
    if (run->loop) {
        // The loop is detached and dropped before the echo run or engine is stopped, since this
        // function finishes the run itself.
        run->loop->detach();
        run->loop.reset();
        if (run->echo)
            diag::echo_run_stop(run->echo);
        if (run->engine)
            diag::engine_stop(run->engine);
    }
    // Applies only while probes are still out. For a trace canceled during the wait for names, the
    // destructor cancels the lookups that remain.
    if (run->kind == run_kind::trace && run->engine && !run->probes_over) {
        // The hops so far, without waiting for their names.
        run->probes_over = true;
        for (int i = 0; i < run->hop_count; ++i) {
            diag::lookup_cancel(run->hops[i].name_lookup);
            run->hops[i].name_lookup = nullptr;
            run->hops[i].final = run->hops[i].named = true;
        }
    }
    finish_run(run);
}

} // namespace

namespace diag {

uint32_t tr181_take_run_id()
{
    // Ids run from 1 to INT32_MAX and then start at 1 again, so they stay positive as signed
    // 32-bit numbers. 0 is never given out; it marks a kept slot without a set.
    last_run_id = last_run_id >= static_cast<uint32_t>(INT32_MAX) ? 1 : last_run_id + 1;
    return last_run_id;
}

void tr181_send_result(ubus_context *ctx, ubus_request_data *request, uint32_t run_id, blob_attr *set,
                       const char *event, const char *notification)
{
    // Kept before anything is sent, so the set can be fetched by its id even when the reply or the
    // event fails.
    tr181_keep_result(run_id, set);
    if (ctx) {
        int rc = ubus_send_reply(ctx, request, set);
        if (rc != UBUS_STATUS_OK)
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:reply to run %u not sent: %s\n", run_id, ubus_strerror(rc));
        // The request is completed even when the reply failed, as a deferred request would
        // otherwise stay open.
        ubus_complete_deferred_request(ctx, request, UBUS_STATUS_OK);
        rc = event_send(ctx, event, set);
        if (rc != UBUS_STATUS_OK)
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:event %s not sent: %s\n", event, ubus_strerror(rc));
    }
    if (!ctx || !tr181_object.has_subscribers)
        return;
    // A negative timeout sends the notification without waiting for the subscribers to respond.
    int rc = ubus_notify(ctx, &tr181_object, notification, set, -1);
    if (rc != UBUS_STATUS_OK)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:notification %s not sent: %s\n", notification, ubus_strerror(rc));
}

void tr181_keep_result(uint32_t run_id, const blob_attr *set)
{
    kept_result &slot = kept[next_kept];
    next_kept = (next_kept + 1) % kTr181KeptResults;
    // The slot about to be reused holds the oldest set, or null at first, which free() accepts.
    // The new set is copied because the caller frees its buffer after the call.
    std::free(slot.set);
    slot.set = blob_memdup(const_cast<blob_attr *>(set));
    // If the copy fails, the slot is marked empty rather than left with the id of a set it does
    // not hold.
    slot.run_id = slot.set ? run_id : 0;
}

void tr181_add_run_kind(const tr181_run_kind &kind)
{
    if (other_kind_count < kTr181MaxRunKinds)
        other_kinds[other_kind_count++] = kind;
}

void tr181_runs_end_all()
{
    // Each cancel_run() takes the head out of the list and deletes it, so the head is read anew
    // every time and the loop ends with an empty list.
    while (runs)
        cancel_run(runs);
    for (int i = 0; i < other_kind_count; ++i)
        if (other_kinds[i].end_all)
            other_kinds[i].end_all();
}

} // namespace diag

extern "C" int tr181_ipping(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                            const char *, struct blob_attr *msg)
{
    diag::tr181_ping_request request{};
    if (diag::tr181_ping_request_take(msg, &request) != 0 || !interface_exists(request.interface))
        return UBUS_STATUS_INVALID_ARGUMENT;
    auto *run = diag::malloc_new<tr181_run>();
    if (!run)
        return UBUS_STATUS_NO_MEMORY;
    run->kind = run_kind::ping;
    // The request is copied into the run first, and begin() is then given the host text from that
    // copy, which lasts as long as the run.
    run->ping = request;
    return begin(run, ctx, req, run->ping.host, run->ping.protocol);
}

extern "C" int tr181_traceroute(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                                const char *, struct blob_attr *msg)
{
    diag::tr181_trace_request request{};
    if (diag::tr181_trace_request_take(msg, &request) != 0 || !interface_exists(request.interface))
        return UBUS_STATUS_INVALID_ARGUMENT;
    auto *run = diag::malloc_new<tr181_run>();
    if (!run)
        return UBUS_STATUS_NO_MEMORY;
    run->kind = run_kind::trace;
    run->trace = request;
    return begin(run, ctx, req, run->trace.host, run->trace.protocol);
}

extern "C" int tr181_result(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                            const char *, struct blob_attr *msg)
{
    diag::tr181_cancel_request request{};
    if (diag::tr181_cancel_request_take(msg, &request) != 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // A set is found only while it is among the last ones kept. This reply is immediate and leaves
    // the slot in place, so it can be asked for again.
    for (const kept_result &slot : kept)
        if (slot.set && slot.run_id == request.run_id)
            return ubus_send_reply(ctx, req, slot.set);
    return UBUS_STATUS_NOT_FOUND;
}

extern "C" int tr181_cancel(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                            const char *, struct blob_attr *msg)
{
    diag::tr181_cancel_request request{};
    if (diag::tr181_cancel_request_take(msg, &request) != 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    for (tr181_run *run = runs; run; run = run->next)
        if (run->run_id == request.run_id) {
            // The run is deleted by this call, so the walk must end here and not read its next
            // pointer.
            cancel_run(run);
            return UBUS_STATUS_OK;
        }
    // An id that is no ping or trace is offered to the other registered kinds in turn; the first
    // that knows it ends the search.
    for (int i = 0; i < other_kind_count; ++i)
        if (other_kinds[i].cancel && other_kinds[i].cancel(request.run_id))
            return UBUS_STATUS_OK;
    return UBUS_STATUS_NOT_FOUND;
}
