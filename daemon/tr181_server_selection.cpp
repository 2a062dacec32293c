// ServerSelectionDiagnostics: every host of HostList looked up at once,
// then probed in rounds, one probe out at a time as the model requires
// ("a ping response ... or timeout, before the next ping is sent out"):
// round 1 sends one probe to each host that resolved, in the list's order,
// then round 2, up to NumberOfRepetitions. Rounds rather than host after
// host, so that a moment of congestion on the way weighs on every host
// alike. Each probe is a run of its own with one probe (an echo run for
// ICMP, a UDP echo engine for "UDP Echo"), taken from the loop.
//
// A host that does not resolve is skipped and listed as such; only when
// none resolves does the run end as Error_CannotResolveHostName. A host
// that never answers cannot be the fastest.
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
#include <cstddef>
#include <cstdio>
#include <net/if.h>
#include <optional>

namespace {

struct selection_run;

struct host_state {
    selection_run *run;      // what its lookup's done gets back
    diag::host_lookup *lookup;
    bool resolved;
    sockaddr_storage destination;
    diag::address_text_buffer address;
    diag::address_text_buffer used;
    uint32_t success;
    uint32_t failure;
    uint64_t sum_us;
    uint32_t min_us;
    uint32_t max_us;
};

struct selection_run {
    diag::turn turn{}; // first: a turn's start finds its run
    selection_run *next = nullptr;
    uint32_t run_id = 0;
    ubus_context *ctx = nullptr;
    ubus_request_data request{};
    diag::tr181_server_selection_request input{};
    host_state hosts[diag::kTr181MaxHostListEntries]{};
    int lookups_out = 0;
    diag::tr181_status status = diag::tr181_status::complete;
    bool status_set = false;

    // The probe that is out: round `round` (from 0) to hosts[host].
    uint32_t round = 0;
    int host = -1;
    diag::echo_run *echo = nullptr;        // ICMP
    diag::probe_engine *engine = nullptr;  // UDP Echo
    bool answered = false;
    uint32_t rtt_us = 0;
    std::optional<diag::probe_loop> loop;
    uloop_timeout next_step{};             // the next probe, from the loop

    void close_probe()
    {
        loop.reset();
        diag::echo_run_close(echo);
        echo = nullptr;
        diag::engine_close(engine);
        engine = nullptr;
    }

    ~selection_run()
    {
        uloop_timeout_cancel(&next_step);
        close_probe();
        for (host_state &h : hosts)
            diag::lookup_cancel(h.lookup);
    }
};

selection_run *runs = nullptr;
int run_count = 0;

selection_run *run_of_step(uloop_timeout *timer)
{
    return reinterpret_cast<selection_run *>(reinterpret_cast<char *>(timer) - offsetof(selection_run, next_step));
}

void set_status(selection_run &run, diag::tr181_status status)
{
    if (run.status_set)
        return;
    run.status = status;
    run.status_set = true;
}

void unlink_run(selection_run *run)
{
    for (selection_run **at = &runs; *at; at = &(*at)->next)
        if (*at == run) {
            *at = run->next;
            --run_count;
            return;
        }
}

void finish_run(selection_run *run)
{
    run->close_probe();
    uloop_timeout_cancel(&run->next_step);
    diag::tr181_selection_host hosts[diag::kTr181MaxHostListEntries];
    for (uint32_t i = 0; i < run->input.host_count; ++i) {
        const host_state &h = run->hosts[i];
        hosts[i] = diag::tr181_selection_host{run->input.hosts[i], h.resolved ? h.address : "", h.resolved, h.used,
                                              h.success, h.failure, h.sum_us, h.min_us, h.max_us};
    }
    diag::tr181_server_selection_outcome outcome{
        run->status, run->run_id, run->input.protocol,
        std::span<const diag::tr181_selection_host>(hosts, run->input.host_count)};
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) == 0 && diag::tr181_server_selection_result_build(&buf, outcome) == 0)
        diag::tr181_send_result(run->ctx, &run->request, run->run_id, buf.head, DIAG_TR181_SELECTION_EVENT,
                             DIAG_TR181_SELECTION_NOTIFICATION);
    else if (run->ctx)
        ubus_complete_deferred_request(run->ctx, &run->request, UBUS_STATUS_NO_MEMORY);
    blob_buf_free(&buf);
    unlink_run(run);
    diag::turn_leave(run->turn);
    diag::malloc_delete(run);
}

int build_probe(blob_buf *buf, const void *what)
{
    return diag::tr181_selection_probe_build(buf, *static_cast<const diag::tr181_selection_probe *>(what));
}

void announce(const selection_run &run, const host_state &h, diag::tr181_probe_status status)
{
    const diag::tr181_selection_probe probe{run.run_id, run.input.hosts[run.host], h.address, run.round + 1, status,
                                            run.rtt_us};
    diag::progress_send(run.ctx, &tr181_object, DIAG_TR181_SELECTION_PROBE_NOTIFICATION, build_probe, &probe);
}

// The probe that was out has ended: counted for its host, and the next one
// taken from the loop.
void probe_over(selection_run &run, diag::tr181_probe_status status)
{
    host_state &h = run.hosts[run.host];
    if (h.used[0] == '\0') {
        const sockaddr_storage source = run.echo ? diag::echo_run_tally(run.echo).source
                                                 : run.engine ? diag::engine_source(run.engine) : sockaddr_storage{};
        diag::address_text(source, h.used);
    }
    if (run.answered) {
        h.min_us = h.success == 0 || run.rtt_us < h.min_us ? run.rtt_us : h.min_us;
        h.max_us = run.rtt_us > h.max_us ? run.rtt_us : h.max_us;
        h.sum_us += run.rtt_us;
        ++h.success;
    } else {
        ++h.failure;
    }
    announce(run, h, status);
    run.close_probe();
    uloop_timeout_set(&run.next_step, 0);
}

void icmp_probe_ended(void *context)
{
    auto &run = *static_cast<selection_run *>(context);
    const diag::echo_tally &tally = diag::echo_run_tally(run.echo);
    run.answered = tally.succ_count > 0;
    run.rtt_us = run.answered ? static_cast<uint32_t>(tally.times.sum_us) : 0;
    probe_over(run, run.answered ? diag::tr181_probe_status::reply
                    : tally.sent > 0 && tally.end != diag::echo_end::send_failed ? diag::tr181_probe_status::no_reply
                                                                                 : diag::tr181_probe_status::error);
}

diag::probe_next on_udp_probe(void *context, const diag::probe_report &report)
{
    auto &run = *static_cast<selection_run *>(context);
    if (report.event == diag::probe_event::answered && report.echo_reply) {
        run.answered = true;
        run.rtt_us = static_cast<uint32_t>(report.rtt_us);
    }
    return diag::probe_next::go_on;
}

void udp_probe_ended(void *context)
{
    auto &run = *static_cast<selection_run *>(context);
    const bool silent = diag::engine_end(run.engine) == diag::probe_end::finished;
    probe_over(run, run.answered ? diag::tr181_probe_status::reply
                    : silent     ? diag::tr181_probe_status::no_reply
                                 : diag::tr181_probe_status::error);
}

int start_icmp_probe(selection_run &run, const host_state &h)
{
    diag::echo_request request;
    request.destination = h.destination;
    request.count = 1;
    request.payload_size = diag::kTr181PingDefaultDataBlockSize;
    request.wait_us = int64_t{run.input.timeout_ms} * 1000;
    request.pause_after_last = false;
    request.stop_at_silence = false;
    request.find_source = h.used[0] == '\0';
    request.shared_budget = diag::process_send_budget();
    std::snprintf(request.interface, sizeof request.interface, "%s", run.input.interface);
    run.echo = diag::echo_run_open(request, nullptr, nullptr);
    if (!run.echo)
        return -ENOMEM;
    int rc = diag::echo_run_start(run.echo);
    if (rc != 0)
        return rc;
    run.loop.emplace(diag::echo_run_engine(run.echo), icmp_probe_ended, &run);
    return 0;
}

int start_udp_probe(selection_run &run, const host_state &h)
{
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::udp_echo;
    plan.destination = h.destination;
    plan.count = 1;
    plan.payload_size = diag::kTr181UdpEchoDefaultDataBlockSize;
    plan.server_bytes_at = diag::kEchoPlusServerFieldsAt;
    plan.server_bytes = diag::kEchoPlusServerFieldsSize;
    plan.wait_us = int64_t{run.input.timeout_ms} * 1000;
    plan.shared_budget = diag::process_send_budget();
    std::snprintf(plan.interface, sizeof plan.interface, "%s", run.input.interface);
    run.engine = diag::engine_open(plan, on_udp_probe, &run);
    if (!run.engine)
        return -ENOMEM;
    int rc = diag::engine_start(run.engine);
    if (rc != 0)
        return rc;
    run.loop.emplace(run.engine, udp_probe_ended, &run);
    return 0;
}

// The next host that resolved, round after round; false when the rounds are over.
bool advance(selection_run &run)
{
    for (;;) {
        if (++run.host >= static_cast<int>(run.input.host_count)) {
            run.host = 0;
            ++run.round;
        }
        if (run.round >= run.input.repetitions)
            return false;
        if (run.hosts[run.host].resolved)
            return true;
    }
}

void next_probe(uloop_timeout *timer)
{
    selection_run *run = run_of_step(timer);
    if (!advance(*run)) {
        finish_run(run);
        return;
    }
    const host_state &h = run->hosts[run->host];
    run->answered = false;
    run->rtt_us = 0;
    const int rc = run->input.protocol == diag::tr181_selection_protocol::icmp ? start_icmp_probe(*run, h)
                                                                               : start_udp_probe(*run, h);
    if (rc != 0) {
        // This host cannot be probed now (no route, the device gone): a
        // failure of its own; the others go on.
        probe_over(*run, diag::tr181_probe_status::error);
        return;
    }
    run->loop->start();
}

// Its turn has come: the first probe of round 1.
void start_probing(diag::turn *self)
{
    auto *run = reinterpret_cast<selection_run *>(self);
    run->round = 0;
    run->host = -1;
    run->next_step.cb = next_probe;
    uloop_timeout_set(&run->next_step, 0);
}

void lookups_over(selection_run *run)
{
    if (run->status_set) {
        finish_run(run);
        return;
    }
    for (uint32_t i = 0; i < run->input.host_count; ++i)
        if (run->hosts[i].resolved) {
            diag::turn_wait(run->turn);
            return;
        }
    set_status(*run, diag::tr181_status::cannot_resolve_host_name);
    finish_run(run);
}

void on_resolved(void *context, int status, const sockaddr_storage *address)
{
    auto &h = *static_cast<host_state *>(context);
    selection_run *run = h.run;
    h.lookup = nullptr;
    if (status == DIAG_LOOKUP_CANCELED)
        set_status(*run, diag::tr181_status::canceled);
    else if (status == DIAG_LOOKUP_FOUND && address) {
        h.resolved = true;
        h.destination = *address;
        if (run->input.protocol == diag::tr181_selection_protocol::udp_echo) {
            const auto port = htons(static_cast<uint16_t>(run->input.port));
            if (h.destination.ss_family == AF_INET6)
                reinterpret_cast<sockaddr_in6 &>(h.destination).sin6_port = port;
            else
                reinterpret_cast<sockaddr_in &>(h.destination).sin_port = port;
        }
        diag::address_text(*address, h.address);
    }
    if (--run->lookups_out == 0)
        lookups_over(run);
}

void cancel_run(selection_run *run)
{
    set_status(*run, diag::tr181_status::canceled);
    for (host_state &h : run->hosts) {
        diag::lookup_cancel(h.lookup);
        h.lookup = nullptr;
    }
    if (run->loop)
        run->loop->detach();
    finish_run(run);
}

} // namespace

namespace diag {

bool tr181_server_selection_cancel(uint32_t run_id)
{
    for (selection_run *run = runs; run; run = run->next)
        if (run->run_id == run_id) {
            cancel_run(run);
            return true;
        }
    return false;
}

void tr181_server_selection_end_all()
{
    while (runs)
        cancel_run(runs);
}

int tr181_server_selection_runs()
{
    return run_count;
}

} // namespace diag

extern "C" int tr181_server_selection(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                                      const char *, struct blob_attr *msg)
{
    auto *run = diag::malloc_new<selection_run>();
    if (!run)
        return UBUS_STATUS_NO_MEMORY;
    if (diag::tr181_server_selection_request_take(msg, &run->input) != 0 ||
        (run->input.interface[0] && ::if_nametoindex(run->input.interface) == 0)) {
        diag::malloc_delete(run);
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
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
    const diag::family_rule rule = diag::tr181_family_rule(run->input.protocol_version);
    // The handler holds one count of its own, so that a run none of whose
    // lookups could start ends here, and one whose lookups all started ends
    // with the last done.
    run->lookups_out = static_cast<int>(run->input.host_count) + 1;
    for (uint32_t i = 0; i < run->input.host_count; ++i) {
        host_state &h = run->hosts[i];
        h.run = run;
        h.lookup = diag::lookup_host(run->input.hosts[i], rule, on_resolved, &h);
        if (!h.lookup) {
            set_status(*run, diag::tr181_status::internal);
            --run->lookups_out;
        }
    }
    if (--run->lookups_out == 0)
        lookups_over(run);
    return UBUS_STATUS_OK;
}
