/*
 * Runs one echo request through a probe engine and keeps a tally of what came of it. Opening a run
 * draws an identifier that other open runs do not use, then builds the engine with on_probe as its
 * callback. The engine's reports flow into on_probe, which updates the tally, passes a note to the
 * sink and answers whether probing goes on. settle turns the engine's end into the tally's end,
 * and runs after start, wait and stop and on reading the tally. The engine_ functions at the
 * bottom offer an engine's steps by handle, with no run or tally.
 */
#include "diag/echo_run.h"

#include "diag/echo.h"
#include "diag/engine_steps.h"
#include "diag/probe_engine.h"
#include "diag/unique.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace diag {

struct echo_run {
    echo_request request;
    echo_sink sink;
    void *context;
    echo_tally tally{};
    // Optional because the plan needs the identifier, which is drawn after the run is allocated;
    // echo_run_open fills it before handing the run out.
    std::optional<probe_engine> engine;
    echo_run *next_open; // the process's open runs, for their identifiers
};

namespace {

echo_run *open_runs = nullptr;

// Constant-initialised: no guard, nothing runs at load.
send_budget process_budget(kDaemonPacketsPerSecond, kDaemonBytesPerSecond);

// The identifiers of the other open runs (the first kMaxKnown of them; a
// collision beyond those would only make the two runs skip each other's
// answers as foreign).
constexpr std::size_t kMaxKnown = 256;

// Call this before the new run joins the list, or its own still unset identifier would count as
// taken.
std::uint16_t take_identifier()
{
    std::uint16_t in_use[kMaxKnown];
    std::size_t n = 0;
    for (const echo_run *run = open_runs; run && n < kMaxKnown; run = run->next_open)
        in_use[n++] = run->tally.identifier;
    return random_identifier(std::span<const std::uint16_t>(in_use, n));
}

void unlink_run(echo_run *run)
{
    // Walks the links rather than the runs, so removing the head needs no case of its own. A run
    // that is not on the list changes nothing.
    for (echo_run **at = &open_runs; *at; at = &(*at)->next_open)
        if (*at == run) {
            *at = run->next_open;
            return;
        }
}

void tell(echo_run &run, const probe_report &report, echo_status status)
{
    if (!run.sink)
        return;
    echo_note note{report.number, status,         report.answerer, report.receiver, report.icmp_type,
                   report.icmp_code, report.rtt_us, report.error,    report.message};
    run.sink(run.context, note);
}

void count_failure(echo_tally &tally, const char *what, int error)
{
    // perror takes its text from errno, so the error has to be put there first.
    errno = error;
    std::perror(what);
    ++tally.fail_count;
    tally.result = -1;
}

// The result field follows the latest outcome: 0 for a reply, the ICMP type for an error answer,
// -1 for silence or a failed send. Reply, silence, reply gives sent 3, succ_count 2, fail_count 1
// and result 0.
probe_next on_probe(void *context, const probe_report &report)
{
    echo_run &run = *static_cast<echo_run *>(context);
    echo_tally &tally = run.tally;
    switch (report.event) {
    case probe_event::sent:
        ++tally.sent;
        return probe_next::go_on;
    case probe_event::answered:
        if (report.echo_reply) {
            tally.result = 0;
            // Within the answer wait, so it always fits.
            echo_times_add(tally.times, static_cast<std::uint32_t>(report.rtt_us));
            ++tally.succ_count;
        } else {
            tally.result = report.icmp_type;
            ++tally.fail_count;
        }
        tell(run, report, report.echo_reply ? echo_status::reply : echo_status::error);
        return probe_next::go_on;
    case probe_event::timed_out:
        count_failure(tally, "socket recvfrom error", EAGAIN);
        tell(run, report, echo_status::no_reply);
        return run.request.stop_at_silence ? probe_next::stop : probe_next::go_on;
    case probe_event::send_failed:
        tally.send_error = report.error;
        // Set here, while the engine is still reporting, so that settle finds the end already
        // decided and leaves it alone.
        tally.end = echo_end::send_failed;
        count_failure(tally, "socket sendto error", report.error);
        tell(run, report, echo_status::send_failed);
        return probe_next::stop;
    }
    return probe_next::stop;
}

probe_plan plan_of(const echo_request &request, std::uint16_t identifier)
{
    probe_plan plan;
    plan.kind = probe_kind::echo;
    plan.destination = request.destination;
    plan.payload_size = request.payload_size;
    plan.wait_us = request.wait_us;
    plan.count = request.count;
    plan.identifier = identifier;
    plan.pause_us = request.pause_us;
    plan.pause_after_last = request.pause_after_last;
    plan.find_source = request.find_source;
    plan.traffic_class = request.traffic_class;
    plan.shared_budget = request.shared_budget;
    static_assert(sizeof plan.interface == sizeof request.interface);
    for (std::size_t i = 0; i < sizeof plan.interface; ++i)
        plan.interface[i] = request.interface[i];
    // Keeps the name terminated even when the request fills the whole array.
    plan.interface[sizeof plan.interface - 1] = '\0';
    return plan;
}

// What the engine's end means for the tally, once it has ended.
void settle(echo_run &run)
{
    echo_tally &tally = run.tally;
    // The first end recorded stays, which makes repeated calls harmless.
    if (!run.engine || !run.engine->ended() || tally.end != echo_end::running)
        return;
    // A failure with a send error was already told through on_probe; what is left here is a
    // failure of the engine itself.
    if (run.engine->end() == probe_end::failed && run.engine->send_error() == 0) {
        tally.end = echo_end::failed;
        tally.error = run.engine->error();
        return;
    }
    tally.end = run.request.count > 0 ? echo_end::probed : echo_end::no_probe;
}

} // namespace

void echo_times_add(echo_times &times, std::uint32_t elapsed_us)
{
    // The first time sets both bounds, since a minimum starting at 0 could not be undercut. Times
    // of 300, 100 and 200 leave min 100, max 300, sum 600.
    if (times.answered == 0 || elapsed_us < times.min_us)
        times.min_us = elapsed_us;
    if (times.answered == 0 || elapsed_us > times.max_us)
        times.max_us = elapsed_us;
    ++times.answered;
    times.sum_us += elapsed_us;
}

send_budget *process_send_budget()
{
    return &process_budget;
}

echo_run *echo_run_open(const echo_request &request, echo_sink sink, void *context)
{
    auto *run = malloc_new<echo_run>(request, sink, context, echo_tally{}, std::nullopt, nullptr);
    if (!run)
        return nullptr;
    run->tally.result = -1;
    run->tally.end = echo_end::running;
    run->tally.identifier = take_identifier();
    // The engine keeps the run's address as its callback context, so a run must stay where it was
    // allocated.
    run->engine.emplace(real_probe_sys(), plan_of(request, run->tally.identifier), on_probe, nullptr, run);
    run->next_open = open_runs;
    open_runs = run;
    return run;
}

void echo_run_close(echo_run *run)
{
    if (!run)
        return;
    // Unlink before freeing, or the next take_identifier would walk into released memory.
    unlink_run(run);
    malloc_delete(run);
}

int echo_run_start(echo_run *run)
{
    int rc = run->engine->start();
    if (rc != 0) {
        run->tally.end = echo_end::failed;
        // start gives a negative errno value; the tally keeps it positive.
        run->tally.error = -rc;
        return rc;
    }
    run->tally.source = run->engine->source();
    settle(*run);
    return 0;
}

bool echo_run_has_socket(const echo_run *run)
{
    return run->engine->has_socket();
}

void echo_run_wait(echo_run *run)
{
    if (!run->engine->ended())
        run_blocking(*run->engine);
    settle(*run);
}

void echo_run_stop(echo_run *run)
{
    run->engine->stop();
    settle(*run);
}

const echo_tally &echo_run_tally(const echo_run *run)
{
    // A caller may drive the engine itself through echo_run_engine, so the end is brought up to
    // date on reading. The reference returned lives as long as the run.
    settle(*const_cast<echo_run *>(run));
    return run->tally;
}

probe_engine *echo_run_engine(echo_run *run)
{
    return &*run->engine;
}

// ---- Engine steps by handle ---------------------------------------------

probe_engine *engine_open(const probe_plan &plan, probe_report_fn report, void *context)
{
    return malloc_new<probe_engine>(real_probe_sys(), plan, report, nullptr, context);
}

void engine_close(probe_engine *engine)
{
    malloc_delete(engine);
}

int engine_start(probe_engine *engine)
{
    return engine->start();
}

void engine_stop(probe_engine *engine)
{
    engine->stop();
}

probe_end engine_end(const probe_engine *engine)
{
    return engine->end();
}

sockaddr_storage engine_source(const probe_engine *engine)
{
    return engine->source();
}

int engine_error(const probe_engine *engine)
{
    // A send error takes precedence over the engine's general error.
    return engine->send_error() ? engine->send_error() : engine->error();
}

int engine_interface_error(const probe_engine *engine)
{
    return engine->interface_error();
}

int engine_receive_fd(const probe_engine *engine)
{
    return engine->receive_fd();
}

std::int64_t engine_next_wake_us(const probe_engine *engine)
{
    return engine->next_wake_us();
}

std::int64_t engine_now_us(const probe_engine *engine)
{
    // Reads the engine's own clock, the one to compare engine_next_wake_us with.
    const probe_sys &sys = engine->sys();
    return sys.now_us(sys.self);
}

void engine_on_readable(probe_engine *engine)
{
    engine->on_readable();
}

void engine_on_time(probe_engine *engine)
{
    engine->on_time();
}

bool engine_ended(const probe_engine *engine)
{
    return engine->ended();
}

} // namespace diag
