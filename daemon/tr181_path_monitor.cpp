// The path monitor's runs. Like IPPing and TraceRoute (tr181_runs.cpp) each
// call is a run with an id of its own: the handler checks the input, defers
// its reply and hands the host to the resolver; the run takes its turn with
// every other run (turns.h) and probes on the loop through the library's
// path engine. Each answer goes into its hop's statistics; each address a
// hop answers from is looked up by name once. After every cycle the table
// goes to the object's subscribers; at the end it is the reply, the event
// and the notification. Nothing here waits.
#include "tr181_path_monitor.h"

#include "diagnosticsd.h"
#include "path_hops.h"
#include "path_loop.h"
#include "path_results.h"
#include "ping_runs.h"
#include "progress.h"
#include "resolver_loop.h"
#include "tr181_object.h"
#include "tr181_runs.h"
#include "turns.h"

#include "diag/address_text.h"
#include "diag/echo_run.h"
#include "diag/path_engine.h"
#include "diag/unique.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <optional>

namespace {

// What the argument checks let through, the engine takes.
static_assert(diag::kTr181MaxHopCount <= diag::kPathMaxHops && diag::kPathMaxCyclesAsked <= diag::kPathMaxCycles);

// At the end a hop's name is waited for this long; then its address stands in.
constexpr int kNameWaitMs = 2000;

struct path_run;

// What an address's reverse lookup gets back.
struct name_wait {
    path_run *run;
    int hop;   // 0-based
    int entry; // in the hop's addresses
    diag::host_lookup *lookup;
};

struct path_run {
    diag::turn turn{}; // first: a turn's start finds its run
    path_run *next = nullptr;
    uint32_t run_id = 0;
    ubus_context *ctx = nullptr;
    ubus_request_data request{};
    diag::tr181_path_request input{};
    diag::host_lookup *lookup = nullptr;
    bool resolved = false;
    sockaddr_storage destination{};
    diag::tr181_status status = diag::tr181_status::complete;
    bool status_set = false;

    diag::path_engine *engine = nullptr;
    std::optional<diag::path_loop> loop;
    diag::path_hop *hops = nullptr; // max_hop_count entries
    name_wait *waits = nullptr;     // kPathHopAddresses per hop
    uint32_t cycles_over = 0;
    int highest_answered = 0;       // the highest hop that answered
    bool reached = false;           // the destination answered
    bool unreachable = false;       // a node before it said it cannot be reached
    bool probes_over = false;
    sockaddr_storage source{};
    uloop_timeout name_deadline{};

    ~path_run()
    {
        loop.reset();
        uloop_timeout_cancel(&name_deadline);
        diag::path_close(engine);
        if (lookup)
            diag::lookup_cancel(lookup);
        cancel_names();
        std::free(hops);
        std::free(waits);
    }

    int wait_count() const { return waits ? static_cast<int>(input.max_hop_count) * diag::kPathHopAddresses : 0; }
    name_wait &wait_of(int hop, int entry) { return waits[hop * diag::kPathHopAddresses + entry]; }

    void cancel_names()
    {
        for (int i = 0; i < wait_count(); ++i) {
            diag::lookup_cancel(waits[i].lookup);
            waits[i].lookup = nullptr;
        }
    }

    bool names_pending() const
    {
        for (int i = 0; i < wait_count(); ++i)
            if (waits[i].lookup)
                return true;
        return false;
    }
};

path_run *runs = nullptr;

path_run *run_of_deadline(uloop_timeout *timer)
{
    return reinterpret_cast<path_run *>(reinterpret_cast<char *>(timer) - offsetof(path_run, name_deadline));
}

void unlink_run(path_run *run)
{
    for (path_run **at = &runs; *at; at = &(*at)->next)
        if (*at == run) {
            *at = run->next;
            return;
        }
}

void set_status(path_run &run, diag::tr181_status status)
{
    if (run.status_set)
        return;
    run.status = status;
    run.status_set = true;
}

// The hops shown: up to the end of the path when it is known, else one
// beyond the last hop that answered (where the path went silent).
int hops_shown(const path_run &run)
{
    const int max = static_cast<int>(run.input.max_hop_count);
    int end = run.engine ? diag::path_end_hop(run.engine) : 0;
    if (end <= 0)
        end = run.highest_answered + 1;
    if (run.highest_answered == 0 && run.cycles_over == 0)
        end = 0;
    return end < max ? end : max;
}

std::span<const diag::path_hop> table_of(const path_run &run)
{
    if (!run.hops)
        return {};
    return std::span<const diag::path_hop>(run.hops, static_cast<std::size_t>(hops_shown(run)));
}

struct cycle_progress {
    const path_run *run;
    uint32_t cycle;
};

int build_cycle(blob_buf *buf, const void *what)
{
    const auto &p = *static_cast<const cycle_progress *>(what);
    return diag::path_cycle_build(buf, p.run->run_id, p.run->input.host, p.cycle, table_of(*p.run));
}

// Like every run's progress, it gives way to a busy broker (progress.h).
void announce_cycle(path_run &run, uint32_t cycle)
{
    if (!run.ctx)
        return;
    cycle_progress progress{&run, cycle};
    diag::progress_send(run.ctx, &tr181_object, DIAG_TR181_PATH_CYCLE_NOTIFICATION, build_cycle, &progress);
}

void send_result(path_run &run)
{
    diag::address_text_buffer host_address, used;
    host_address[0] = used[0] = '\0';
    if (run.resolved)
        diag::address_text(run.destination, host_address);
    diag::address_text(run.source, used);
    diag::path_outcome outcome{run.status,
                               run.run_id,
                               run.input.host,
                               host_address,
                               run.engine ? run.destination.ss_family : 0,
                               used,
                               run.input.protocol == diag::path_protocol::udp ? "UDP" : "ICMP",
                               run.cycles_over,
                               table_of(run)};
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) == 0 && diag::path_result_build(&buf, outcome) == 0)
        diag::tr181_send_result(run.ctx, &run.request, run.run_id, buf.head, DIAG_TR181_PATH_MONITOR_EVENT,
                                DIAG_TR181_PATH_MONITOR_NOTIFICATION);
    else if (run.ctx)
        ubus_complete_deferred_request(run.ctx, &run.request, UBUS_STATUS_NO_MEMORY);
    blob_buf_free(&buf);
}

void finish_run(path_run *run)
{
    run->loop.reset();
    run->cancel_names();
    send_result(*run);
    unlink_run(run);
    diag::turn_leave(run->turn);
    diag::malloc_delete(run);
}

// ---- Names ---------------------------------------------------------------------

void on_name(void *context, int status, const char *name)
{
    auto *wait = static_cast<name_wait *>(context);
    path_run *run = wait->run;
    wait->lookup = nullptr;
    if (status == DIAG_LOOKUP_FOUND && name)
        std::snprintf(run->hops[wait->hop].addresses[wait->entry].name, diag::kPathNameSize, "%s", name);
    if (run->probes_over && !run->names_pending())
        finish_run(run);
}

void look_up_name(path_run &run, int hop, int entry)
{
    name_wait &wait = run.wait_of(hop, entry);
    // The entry's earlier address gave way to this one: so does its lookup.
    diag::lookup_cancel(wait.lookup);
    wait = name_wait{&run, hop, entry, nullptr};
    wait.lookup = diag::lookup_name(run.hops[hop].addresses[entry].address, on_name, &wait);
}

void on_name_deadline(uloop_timeout *timer)
{
    finish_run(run_of_deadline(timer));
}

// ---- Probing ---------------------------------------------------------------------

void on_report(void *context, const diag::path_report &report)
{
    auto &run = *static_cast<path_run *>(context);
    const int index = report.hop - 1;
    switch (report.event) {
    case diag::path_event::answered: {
        if (index < 0 || index >= static_cast<int>(run.input.max_hop_count))
            return;
        bool is_new = false;
        int entry = diag::path_hop_answered(run.hops[index], report.rtt_us, report.answerer, &is_new);
        if (is_new)
            look_up_name(run, index, entry);
        if (report.hop > run.highest_answered)
            run.highest_answered = report.hop;
        run.reached = run.reached || report.from_destination;
        run.unreachable = run.unreachable || report.unreachable;
        return;
    }
    case diag::path_event::timed_out:
        if (index >= 0 && index < static_cast<int>(run.input.max_hop_count))
            diag::path_hop_lost(run.hops[index]);
        return;
    case diag::path_event::cycle_over:
        run.cycles_over = static_cast<uint32_t>(report.cycle);
        announce_cycle(run, run.cycles_over);
        return;
    case diag::path_event::send_failed:
        return;
    }
}

diag::tr181_status status_of_send_error(int error)
{
    return error == ENETUNREACH || error == EHOSTUNREACH ? diag::tr181_status::no_route_to_host
                                                         : diag::tr181_status::internal;
}

// The probes are over: what the engine's end says, then the names.
void probes_over(void *context)
{
    auto *run = static_cast<path_run *>(context);
    run->probes_over = true;
    if (run->engine) {
        run->source = diag::path_source(run->engine);
        switch (diag::path_end_of(run->engine)) {
        case diag::path_end::failed:
            set_status(*run, diag::path_send_error(run->engine)
                                 ? status_of_send_error(diag::path_send_error(run->engine))
                                 : diag::tr181_status::internal);
            break;
        case diag::path_end::finished:
            // A node on the way that said "unreachable" while the
            // destination never answered: there is no route to it.
            set_status(*run, run->unreachable && !run->reached ? diag::tr181_status::no_route_to_host
                                                               : diag::tr181_status::complete);
            break;
        default:
            break;
        }
    }
    if (run->names_pending()) {
        run->name_deadline.cb = on_name_deadline;
        uloop_timeout_set(&run->name_deadline, kNameWaitMs);
        return;
    }
    finish_run(run);
}

diag::path_plan plan_of(const path_run &run)
{
    diag::path_plan plan;
    plan.kind = run.input.protocol == diag::path_protocol::udp ? diag::probe_kind::udp : diag::probe_kind::echo;
    plan.destination = run.destination;
    plan.payload_size = run.input.data_block_size;
    plan.wait_us = int64_t{run.input.timeout_ms} * 1000;
    plan.interval_us = int64_t{run.input.interval_ms} * 1000;
    plan.cycles = static_cast<int>(run.input.cycles);
    plan.max_hop = static_cast<int>(run.input.max_hop_count);
    plan.traffic_class = static_cast<int>(run.input.dscp << 2);
    plan.shared_budget = diag::process_send_budget();
    std::snprintf(plan.interface, sizeof plan.interface, "%s", run.input.interface);
    return plan;
}

// Its turn has come.
void start_probing(diag::turn *self)
{
    auto *run = reinterpret_cast<path_run *>(self);
    const auto hops = static_cast<std::size_t>(run->input.max_hop_count);
    run->hops = static_cast<diag::path_hop *>(std::calloc(hops, sizeof(diag::path_hop)));
    run->waits = static_cast<name_wait *>(std::calloc(hops * diag::kPathHopAddresses, sizeof(name_wait)));
    if (run->hops)
        for (std::size_t i = 0; i < hops; ++i)
            run->hops[i] = diag::path_hop_empty();
    run->engine = run->hops && run->waits ? diag::path_open(plan_of(*run), on_report, run) : nullptr;
    if (!run->engine || diag::path_start(run->engine) != 0) {
        set_status(*run, diag::tr181_status::internal);
        finish_run(run);
        return;
    }
    run->loop.emplace(run->engine, probes_over, run);
    run->loop->start();
}

void on_resolved(void *context, int status, const sockaddr_storage *address)
{
    auto *run = static_cast<path_run *>(context);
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
    run->resolved = true;
    diag::turn_wait(run->turn);
}

// Ends a run now, with what it measured: Canceled.
void cancel_run(path_run *run)
{
    set_status(*run, diag::tr181_status::canceled);
    if (run->lookup) {
        diag::lookup_cancel(run->lookup);
        run->lookup = nullptr;
    }
    if (run->loop) {
        run->loop->detach();
        run->loop.reset();
    }
    if (run->engine) {
        diag::path_stop(run->engine);
        run->source = diag::path_source(run->engine);
    }
    finish_run(run);
}

bool cancel_by_id(uint32_t run_id)
{
    for (path_run *run = runs; run; run = run->next)
        if (run->run_id == run_id) {
            cancel_run(run);
            return true;
        }
    return false;
}

} // namespace

namespace diag {

void tr181_path_monitors_end_all()
{
    while (runs)
        cancel_run(runs);
}

void tr181_path_monitor_register()
{
    tr181_add_run_kind({cancel_by_id, tr181_path_monitors_end_all});
}

} // namespace diag

extern "C" int tr181_path_monitor(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                                  const char *, struct blob_attr *msg)
{
    diag::tr181_path_request input{};
    if (diag::tr181_path_request_take(msg, &input) != 0 ||
        (input.interface[0] && ::if_nametoindex(input.interface) == 0))
        return UBUS_STATUS_INVALID_ARGUMENT;
    auto *run = diag::malloc_new<path_run>();
    if (!run)
        return UBUS_STATUS_NO_MEMORY;
    run->input = input;
    if (!diag::turn_admit(run->turn, req->peer, start_probing)) {
        diag::malloc_delete(run);
        return DIAG_PING_BUSY_STATUS;
    }
    run->ctx = ctx;
    run->run_id = diag::tr181_take_run_id();
    run->next = runs;
    runs = run;
    ubus_defer_request(ctx, req, &run->request);
    run->lookup = diag::lookup_host(run->input.host, diag::tr181_family_rule(run->input.protocol_version), on_resolved, run);
    if (!run->lookup) {
        set_status(*run, diag::tr181_status::internal);
        finish_run(run);
    }
    return UBUS_STATUS_OK;
}
