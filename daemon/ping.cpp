// The "ping" method: the handler checks the arguments, resolves the host and
// defers its reply; the probes run on the loop, several runs at once, each
// with an identifier of its own. At a run's end the status file is written,
// the events sent and the deferred reply completed.
#include "arguments.h"
#include "diagnosticsd.h"
#include "ping_runs.h"
#include "probe_loop.h"
#include "progress.h"
#include "results.h"
#include "status_file.h"
#include "status_lines.h"

#include "diag/probe_engine.h"

#include <arpa/inet.h>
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

struct tally {
    int succ_count = 0;
    int fail_count = 0;
    int result = -1; // -1 until a probe succeeds; then the last probe's code
    diag::ping_end end = diag::ping_end::probed;
    diag::ping_times times{};
    char source[INET6_ADDRSTRLEN] = {}; // where the probes left from, once one has
};

// One run: its arguments (the host copied out of the call's message), its
// deferred reply, its counts, the engine and the loop's hold on it. A slot
// not in use is all zero bytes, so the table of them takes no room in the
// file; ping_diagnostics sets every field when it takes one.
struct ping_run {
    bool in_use = false;
    ubus_context *ctx = nullptr;
    ubus_request_data request{};
    char host[diag::kHostMaxLength + 1] = {};
    diag::ping_arguments args{};
    tally counts{0, 0, 0};
    uint16_t identifier = 0;
    sockaddr_storage source{}; // where the probes leave from (family 0: no route)
    int family = 0;            // of the destination: IPv4 when taken, until a lookup says otherwise
    int send_error = 0;        // errno of the send that ended the run
    std::optional<diag::probe_engine> engine;
    std::optional<diag::probe_loop> loop;
};

ping_run runs[DIAG_PING_MAX_RUNNING];
// Identifiers go round from the process id, so a run that follows another
// does not take the previous run's late answers for its own.
uint16_t next_identifier_offset = 0;

int icmp_protocol_number()
{
    const protoent *entry = ::getprotobyname("ICMP");
    if (!entry) {
        diag_log_as(LOG_CRIT, kHandlerName,
                    "libdiagnostics{%s, %d}:Fetching protocol info failed, setting to default\n");
        return IPPROTO_ICMP;
    }
    return entry->p_proto;
}

bool identifier_in_use(uint16_t identifier)
{
    for (const ping_run &run : runs)
        if (run.in_use && run.identifier == identifier)
            return true;
    return false;
}

uint16_t take_identifier()
{
    const auto base = static_cast<uint16_t>(::getpid() & 0xffff);
    for (;;) {
        auto identifier = static_cast<uint16_t>(base + next_identifier_offset++);
        if (!identifier_in_use(identifier))
            return identifier;
    }
}

void count_failure(tally &counts, const char *what, int error)
{
    errno = error;
    std::perror(what);
    ++counts.fail_count;
    counts.result = -1;
}

const char *numeric(const sockaddr_storage &address, char (&text)[INET6_ADDRSTRLEN])
{
    text[0] = '\0';
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    return text;
}

void notify_probe(const ping_run &run, const diag::probe_report &report, diag::probe_status status)
{
    char answerer[INET6_ADDRSTRLEN];
    diag::ping_probe_progress progress{run.host,
                                       report.number,
                                       status,
                                       status == diag::probe_status::no_reply ? "" : numeric(report.answerer, answerer),
                                       report.icmp_type,
                                       report.icmp_code,
                                       static_cast<uint32_t>(report.rtt_us)};
    if (report.event != diag::probe_event::answered)
        progress.answerer = "";
    diag::progress_ping_probe_send(run.ctx, &diag_object, progress);
}

// Counts each probe as it ends and tells the subscribers. Silence or a
// failed send ends the run, as it always has.
diag::probe_next on_probe(void *context, const diag::probe_report &report)
{
    ping_run &run = *static_cast<ping_run *>(context);
    tally &counts = run.counts;
    switch (report.event) {
    case diag::probe_event::sent:
        return diag::probe_next::go_on;
    case diag::probe_event::answered:
        counts.result = 0;
        if (report.echo_reply) {
            // Within the 3-second bound, so it always fits.
            diag::ping_times_add(counts.times, static_cast<uint32_t>(report.rtt_us));
            ++counts.succ_count;
        } else {
            ++counts.fail_count;
            counts.result = report.icmp_type;
        }
        notify_probe(run, report, report.echo_reply ? diag::probe_status::reply : diag::probe_status::error);
        return diag::probe_next::go_on;
    case diag::probe_event::timed_out:
        count_failure(counts, "socket recvfrom error", EAGAIN);
        notify_probe(run, report, diag::probe_status::no_reply);
        return diag::probe_next::stop;
    case diag::probe_event::send_failed:
        run.send_error = report.error;
        count_failure(counts, "socket sendto error", report.error);
        counts.end = diag::send_error_is_no_route(report.error) ? diag::ping_end::no_route
                                                                 : diag::ping_end::internal;
        notify_probe(run, report, diag::probe_status::error);
        return diag::probe_next::stop;
    }
    return diag::probe_next::stop;
}

bool resolve4(const char *host, sockaddr_in &address)
{
    const hostent *entry = ::gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0] ||
        entry->h_length != static_cast<int>(sizeof address.sin_addr))
        return false;
    address = {};
    address.sin_family = static_cast<sa_family_t>(entry->h_addrtype);
    address.sin_port = 0;
    memcpy_s(&address.sin_addr, sizeof address.sin_addr, entry->h_addr_list[0],
             sizeof address.sin_addr);
    return true;
}

struct addrinfo_list {
    addrinfo *head = nullptr;
    ~addrinfo_list()
    {
        if (head)
            ::freeaddrinfo(head);
    }
};

// An IPv6 address (a zone may follow) or a name with an IPv6 address.
bool resolve6(const char *host, sockaddr_in6 &address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_RAW;
    addrinfo_list found;
    if (::getaddrinfo(host, nullptr, &hints, &found.head) != 0 || !found.head ||
        found.head->ai_family != AF_INET6 || found.head->ai_addrlen != sizeof address)
        return false;
    memcpy_s(&address, sizeof address, found.head->ai_addr, sizeof address);
    address.sin6_port = 0;
    return true;
}

// IPv4 exactly as it always was; IPv6 only for what has no IPv4 address:
// an IPv6 literal, or a name with IPv6 addresses only.
bool resolve(const char *host, sockaddr_storage &address)
{
    address = {};
    if (resolve4(host, reinterpret_cast<sockaddr_in &>(address)))
        return true;
    address = {};
    return resolve6(host, reinterpret_cast<sockaddr_in6 &>(address));
}

// The file, then the event and notification, then the caller's status: a
// listener reading the file on the event sees this run.
int report_run(ubus_context *ctx, const diag::ping_arguments &args, const tally &counts, int family)
{
    char state[32];
    memset_s(state, sizeof state, 0, sizeof state);
    sprintf_s(state, sizeof state, "%s", counts.result == 0 ? "Success" : "Failed");
    diag::ping_outcome outcome{state, args.host, counts.succ_count, counts.fail_count};
    int written = diag::status_file_write(DIAG_PING_STATUS_FILE, ::getpid(), diag::ping_status_writer, &outcome);
    if (written != 0)
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:ping status file %s not written: %s\n",
                    DIAG_PING_STATUS_FILE, std::strerror(-written));

    diag::ping_result result{counts.end,        args.host,        args.count,
                             args.size,         counts.succ_count, counts.fail_count,
                             counts.times,      family,            counts.source,
                             written == 0};
    diag::results_ping_send(ctx, &diag_object, result);
    return written == 0 ? UBUS_STATUS_OK : UBUS_STATUS_SYSTEM_ERROR;
}

void release(ping_run &run)
{
    run.loop.reset();
    run.engine.reset();
    run.in_use = false;
}

// Runs from the loop (the run's last step) or from pings_end_all.
void run_ended(void *context)
{
    ping_run &run = *static_cast<ping_run *>(context);
    if (run.engine && run.engine->sent() > 0)
        numeric(run.engine->source(), run.counts.source);
    int status = report_run(run.ctx, run.args, run.counts, run.family);
    ubus_complete_deferred_request(run.ctx, &run.request, status);
    release(run);
}

ping_run *free_run()
{
    for (ping_run &run : runs)
        if (!run.in_use)
            return &run;
    return nullptr;
}

} // namespace

namespace diag {

int pings_running()
{
    int n = 0;
    for (const ping_run &run : runs)
        n += run.in_use ? 1 : 0;
    return n;
}

void pings_end_all()
{
    for (ping_run &run : runs) {
        if (!run.in_use || !run.engine)
            continue;
        // What is out now is not measured: the counts stay what the ended probes made them.
        run.loop->detach();
        run.engine->stop();
        run_ended(&run);
    }
}

void pings_drop_in_child()
{
    for (ping_run &run : runs)
        if (run.in_use)
            run.engine.reset();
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

    ping_run *run = free_run();
    if (!run) {
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:%d pings running, ping of %s refused\n",
                    DIAG_PING_MAX_RUNNING, args.host);
        return DIAG_PING_BUSY_STATUS;
    }
    // The call's message goes away when the handler returns.
    if (strcpy_s(run->host, sizeof run->host, args.host) != 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    args.host = run->host;
    run->args = args;
    run->counts = tally{};
    run->ctx = ctx;
    run->family = AF_INET;
    (void)icmp_protocol_number();

    // The lookup holds the loop for as long as the resolver takes.
    sockaddr_storage destination{};
    if (!resolve(args.host, destination)) {
        std::fprintf(stderr, "unknown host %s\n", args.host);
        run->counts.end = diag::ping_end::unresolved;
        return report_run(ctx, run->args, run->counts, run->family);
    }
    run->family = destination.ss_family;
    if (args.count <= 0) {
        run->counts.end = diag::ping_end::no_probe;
        return report_run(ctx, run->args, run->counts, run->family);
    }

    diag::probe_plan plan;
    plan.kind = diag::probe_kind::echo;
    plan.destination = destination;
    plan.payload_size = static_cast<std::size_t>(args.size);
    plan.wait_us = kAnswerWaitUs;
    plan.count = args.count;
    run->identifier = take_identifier();
    plan.identifier = run->identifier;
    plan.pause_us = args.pause_us;
    plan.pause_after_last = true;

    run->engine.emplace(diag::real_probe_sys(), plan, on_probe, nullptr, run);
    int rc = run->engine->start();
    if (rc == -ENOMEM) {
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", rc, std::strerror(-rc));
        run->counts.end = diag::ping_end::internal;
        run->engine.reset();
        return report_run(ctx, run->args, run->counts, run->family);
    }
    if (rc != 0) {
        count_failure(run->counts, run->engine->has_socket() ? "Setsockopt error" : "socket error", -rc);
        run->counts.end = diag::ping_end::internal;
        run->engine.reset();
        return report_run(ctx, run->args, run->counts, run->family);
    }
    run->source = run->engine->source();
    run->send_error = 0;
    run->in_use = true;
    ubus_defer_request(ctx, req, &run->request);
    run->loop.emplace(*run->engine, run_ended, run);
    run->loop->start();
    return UBUS_STATUS_OK;
}
