// The traceroute routine: UDP probes with a growing time to live, answered by
// the ICMP errors of the routers on the way and of the destination, sent and
// matched by the probe engine.
#include "diag/traceroute_run.h"

#include "diag/echo.h"
#include "diag/field.h"
#include "diag/probe_engine.h"
#include "diag/unique.h"

#include <safe_mem_lib.h>
#include <safe_str_lib.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every message is reported under the exported routine's name, whichever
// helper logs it.
constexpr const char kEngine[] = "kolm_traceroute";

#define trace_log_error(code)                                                                  \
    diag_log_as(LOG_ERR, kEngine, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", (code),        \
                std::strerror(-(code)))

using diag::format_field;

constexpr int kMaxTokens = 13;
constexpr rsize_t kOptionBudget = 256;
constexpr int kHopLimitDefault = 30;
constexpr int kHopLimitMax = 64;
constexpr int kWaitDefault = 5;
constexpr int kWaitNoLimit = INT_MAX;
constexpr int kProbesDefault = 3;
constexpr int kProbesMax = diag::kTraceMaxTries;
constexpr int kMinPayload = 28;
constexpr int kMaxPayload = 65536;
constexpr int kHopLimitUsedUp = -999;

struct trace_settings {
    char interface[16] = {};
    bool has_interface = false;
    int hop_limit = kHopLimitDefault;
    int wait_s = kWaitDefault;
    int probes = kProbesDefault;
    const char *host = nullptr;
};

struct trace_run {
    traceroute_result *result = nullptr;
    trace_settings settings;
    std::int64_t start_us = 0;
    char destination_text[32] = {};
    sockaddr_in destination{};
    std::size_t payload_length = 0;
    const diag::trace_observer *observer = nullptr;
    // The hop whose tries are being made, and what they gave so far.
    diag::trace_hop hop{};
    int destination_hop = 0; // the hop the destination answered at, 0 while none
    // A silent hop repeats the type of the latest accepted answer.
    int last_answer_type = 0;
    bool unresolved = false; // -EHOSTUNREACH came from the lookup, not from a send
};


// ---- Option text ---------------------------------------------------------

// The scanner names itself so in its own messages on standard error.
char program_name[] = "xx";

// argv: "xx", up to 13 tokens, null. Tokens point into copy, split in place.
int split_tokens(char *copy, rsize_t length, std::array<char *, 16> &argv, int &argc)
{
    argv.fill(nullptr);
    argv[0] = program_name;
    argc = 1;

    // strtok_s repeats its last token once the budget is spent, so the loop
    // stops on the budget rather than on a null token.
    rsize_t budget = length;
    char *context = nullptr;
    for (char *token = budget ? strtok_s(copy, &budget, " ", &context) : nullptr; token;
         token = budget ? strtok_s(nullptr, &budget, " ", &context) : nullptr) {
        if (argc > kMaxTokens) {
            trace_log_error(-E2BIG);
            return -E2BIG;
        }
        argv[static_cast<std::size_t>(argc++)] = token;
    }
    if (argc == 1) {
        trace_log_error(-EINVAL);
        return -EINVAL;
    }
    return 0;
}

// Decimal value that saturates at the 32-bit limits; no digits read as 0.
int saturating_int(const char *text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

int take_hop_limit(const char *text, trace_settings &settings)
{
    long value = std::strtol(text, nullptr, 10);
    if (value < 1 || value > kHopLimitMax) {
        trace_log_error(-EINVAL);
        return -EINVAL;
    }
    settings.hop_limit = static_cast<int>(value);
    return 0;
}

int take_wait(const char *text, trace_settings &settings)
{
    int value = saturating_int(text);
    if (value <= 0) {
        trace_log_error(-EINVAL);
        return -EINVAL;
    }
    settings.wait_s = value;
    return 0;
}

int take_probes(const char *text, trace_settings &settings)
{
    int value = saturating_int(text);
    if (value < 1 || value > kProbesMax) {
        trace_log_error(-EINVAL);
        return -EINVAL;
    }
    settings.probes = value;
    return 0;
}

int take_option(int letter, const char *value, trace_settings &settings)
{
    switch (letter) {
    case 'i':
        // A name that does not fit leaves the field empty; the option still counts.
        format_field(settings.interface, sizeof settings.interface, "%s", value);
        settings.has_interface = true;
        return 0;
    case 'm':
        return take_hop_limit(value, settings);
    case 'w':
        return take_wait(value, settings);
    case 'q':
        return take_probes(value, settings);
    default:
        trace_log_error(-EINVAL);
        return -EINVAL;
    }
}

int scan_options(int argc, char **argv, trace_settings &settings)
{
    settings = trace_settings{};
    // 0 rather than 1: the C libraries then also forget the position inside a
    // grouped token where an earlier scan stopped (musl keeps it otherwise,
    // pointing into that scan's freed copy), and glibc re-reads its settings.
    optind = 0;
    opterr = 1;
    // "+": stop at the host operand instead of permuting the options after it.
    for (int letter; (letter = getopt(argc, argv, "+i:m:w:q:")) != -1;) {
        int rc = take_option(letter, optarg, settings);
        if (rc != 0)
            return rc;
    }
    settings.host = argv[optind];
    if (!settings.host) {
        trace_log_error(-1);
        return -1;
    }
    return 0;
}

int parse_option_text(char *copy, rsize_t length, trace_settings &settings)
{
    std::array<char *, 16> argv;
    int argc = 0;
    int rc = split_tokens(copy, length, argv, argc);
    if (rc != 0)
        return rc;
    return scan_options(argc, argv.data(), settings);
}

// ---- Set-up --------------------------------------------------------------

int resolve_destination(trace_run &run)
{
    const hostent *entry = gethostbyname(run.settings.host);
    run.unresolved = true;
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0])
        return -EHOSTUNREACH;
    in_addr first{};
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    if (format_field(run.destination_text, sizeof run.destination_text, "%s", inet_ntoa(first)) != 0)
        return -EHOSTUNREACH;
    run.unresolved = false;

    run.destination.sin_family = AF_INET;
    run.destination.sin_addr.s_addr = inet_addr(run.destination_text);
    run.destination.sin_port = htons(diag::kTraceProbePort);
    return 0;
}

int check_payload(trace_run &run, int packet_length)
{
    if (packet_length <= 0 || packet_length > kMaxPayload)
        return -EINVAL;
    int length = packet_length < kMinPayload ? kMinPayload : packet_length;
    run.payload_length = static_cast<std::size_t>(length);
    return 0;
}

// The array goes to the caller as soon as it exists, whatever happens later.
int make_hop_array(trace_run &run)
{
    rsize_t size = static_cast<rsize_t>(run.settings.hop_limit) * sizeof(route_hop);
    auto *hops = static_cast<route_hop *>(std::malloc(size));
    run.result->pxRouteHops = hops;
    if (!hops) {
        int error = errno;
        std::perror("unable to create pxRouteHops array:");
        return -error;
    }
    memset_s(hops, size, 0, size);
    return 0;
}

// Wait for one probe's answer in microseconds; -1 = no limit.
std::int64_t wait_us_of(int wait_s)
{
    if (wait_s == kWaitNoLimit)
        return -1;
    return static_cast<std::int64_t>(wait_s) * 1000000;
}

// ---- Hop records ---------------------------------------------------------

void append_rtt_entry(route_hop &hop, const char *format, int value)
{
    char entry[16] = {};
    char scratch[64] = {};
    format_field(entry, sizeof entry, format, value);
    format_field(scratch, sizeof scratch, "%s%s", hop.hophost_rtt_time, entry);
    format_field(hop.hophost_rtt_time, sizeof hop.hophost_rtt_time, "%s", scratch);
}

route_hop &record_of(trace_run &run, int hop_number) { return run.result->pxRouteHops[hop_number - 1]; }

// Returns true when the answer came from the destination.
bool record_answer(trace_run &run, route_hop &hop, const diag::probe_report &answer)
{
    const auto &source = reinterpret_cast<const sockaddr_in &>(answer.answerer);
    char dotted[16] = {};
    format_field(dotted, sizeof dotted, "%s", inet_ntoa(source.sin_addr));

    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr = source.sin_addr;
    char name[128] = {};
    const char *host = dotted;
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&node), sizeof node, name, sizeof name,
                    nullptr, 0, 0) == 0)
        host = name;

    format_field(hop.hophost, sizeof hop.hophost, "%s", host);
    format_field(hop.hophost_address, sizeof hop.hophost_address, "%s", dotted);
    append_rtt_entry(hop, "%d", static_cast<int>(answer.rtt_us / 1000));
    hop.hophost_err_code = answer.icmp_type;
    run.last_answer_type = answer.icmp_type;
    return std::strcmp(dotted, run.destination_text) == 0;
}

void record_silent_hop(trace_run &run, route_hop &hop)
{
    hop.hophost[0] = '\0';
    hop.hophost_address[0] = '\0';
    append_rtt_entry(hop, "%d", run.settings.wait_s);
    hop.hophost_err_code = run.last_answer_type;
}

void hop_final(trace_run &run)
{
    run.hop.record = &record_of(run, run.hop.number);
    if (run.observer && run.observer->hop_final)
        run.observer->hop_final(run.observer->context, run.hop);
}

void begin_hop(trace_run &run, int number)
{
    run.hop = diag::trace_hop{};
    run.hop.number = number;
}

// The engine's reports become the hop records: an answer ends its hop, the
// last try's deadline a silent one.
diag::probe_next on_probe(void *context, const diag::probe_report &report)
{
    auto &run = *static_cast<trace_run *>(context);
    if (report.event == diag::probe_event::send_failed) {
        errno = report.error;
        std::perror("send");
        return diag::probe_next::stop;
    }
    if (report.hop != run.hop.number)
        begin_hop(run, report.hop);
    route_hop &hop = record_of(run, report.hop);
    const bool unlimited = run.settings.wait_s == kWaitNoLimit;
    switch (report.event) {
    case diag::probe_event::sent:
        if (!unlimited || run.hop.tries_sent == 0)
            run.hop.tries_sent = report.try_index;
        return diag::probe_next::go_on;
    case diag::probe_event::answered: {
        // All tries of an unlimited hop left at once; one answer is read.
        diag::trace_try &entry = run.hop.tries[unlimited ? 0 : report.try_index - 1];
        if (unlimited)
            run.hop.tries_sent = 1;
        entry.answered = true;
        entry.rtt_us = report.rtt_us;
        entry.icmp_type = report.icmp_type;
        entry.icmp_code = report.icmp_code;
        run.hop.answerer = report.answerer;
        if (record_answer(run, hop, report))
            run.destination_hop = report.hop;
        hop_final(run);
        return run.destination_hop ? diag::probe_next::stop : diag::probe_next::go_on;
    }
    case diag::probe_event::timed_out:
        if (report.try_index < run.settings.probes) {
            append_rtt_entry(hop, "%d,", run.settings.wait_s);
        } else {
            record_silent_hop(run, hop);
            hop_final(run);
        }
        return diag::probe_next::go_on;
    case diag::probe_event::send_failed:
        break;
    }
    return diag::probe_next::stop;
}

// 0 with the destination's hop in ttl, -999 when the hop limit is used up,
// else a negated errno.
int trace_hops(trace_run &run, int &ttl, diag::trace_facts *facts)
{
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::udp;
    std::memcpy(&plan.destination, &run.destination, sizeof run.destination);
    plan.payload_size = run.payload_length;
    plan.wait_us = wait_us_of(run.settings.wait_s);
    plan.first_hop = 1;
    plan.max_hop = run.settings.hop_limit;
    plan.tries = run.settings.probes;
    plan.find_source = facts != nullptr;
    if (run.settings.has_interface)
        format_field(plan.interface, sizeof plan.interface, "%s", run.settings.interface);

    diag::probe_engine engine(diag::real_probe_sys(), plan, on_probe, nullptr, &run);
    int rc = engine.start();
    if (rc != 0) {
        errno = -rc;
        std::perror("receive socket");
        return -1;
    }
    if (facts)
        facts->source = engine.source();
    diag::run_blocking(engine);
    if (engine.interface_error() != 0) {
        errno = engine.interface_error();
        std::perror("can't bind to interface specified, binded to default interface:");
    }
    if (facts) {
        facts->send_error = engine.send_error();
        if (engine.sent() == 0)
            facts->source = sockaddr_storage{};
    }
    if (run.destination_hop) {
        ttl = run.destination_hop;
        return 0;
    }
    if (engine.end() == diag::probe_end::failed) {
        if (engine.send_error() == 0) {
            errno = engine.error();
            std::perror("recv:");
        }
        return -engine.error();
    }
    return kHopLimitUsedUp;
}

// ---- End of run ----------------------------------------------------------

void finish_run(trace_run &run, int outcome, int ttl)
{
    traceroute_result &result = *run.result;
    const diag::probe_sys &sys = diag::real_probe_sys();
    auto elapsed_ms = static_cast<int32_t>((sys.now_us(sys.self) - run.start_us) / 1000);
    const char *state = "Error_Internal";
    result.response_time = 0;
    result.numOfHops = 0;
    if (outcome == 0) {
        state = "Complete";
        result.response_time = elapsed_ms;
        result.numOfHops = ttl;
    } else if (outcome == kHopLimitUsedUp) {
        state = "Error_MaxHopCountExceeded";
        result.response_time = elapsed_ms;
        result.numOfHops = run.settings.hop_limit;
    } else if (outcome == -EHOSTUNREACH && run.unresolved) {
        // A send refused for want of a route gives the same code.
        state = "Error_CannotResolveHostName";
    }
    format_field(result.state, sizeof result.state, "%s", state);
}

int trace(trace_run &run, char *copy, rsize_t length, int packet_length, int &ttl, diag::trace_facts *facts)
{
    int rc = parse_option_text(copy, length, run.settings);
    if (rc != 0)
        return rc;
    const diag::probe_sys &sys = diag::real_probe_sys();
    run.start_us = sys.now_us(sys.self);
    rc = resolve_destination(run);
    if (rc != 0)
        return rc;
    rc = check_payload(run, packet_length);
    if (rc == 0)
        rc = make_hop_array(run);
    if (rc != 0)
        return rc;
    return trace_hops(run, ttl, facts);
}

} // namespace

namespace diag {

int traceroute_run(const char *options, int packet_length, traceroute_result *result,
                   const trace_observer *observer, trace_facts *facts)
{
    if (facts)
        *facts = trace_facts{};
    if (!options || !result) {
        trace_log_error(-1);
        return -1;
    }
    memset_s(result, sizeof *result, 0, sizeof *result);

    diag::unique_malloc<char[]> copy(strdup(options));
    if (!copy)
        return -1;
    rsize_t length = strnlen_s(copy.get(), kOptionBudget);
    if (length == 0)
        return -1;

    trace_run run;
    run.result = result;
    run.observer = observer;
    int ttl = 0;
    int outcome = trace(run, copy.get(), length, packet_length, ttl, facts);
    finish_run(run, outcome, ttl);
    return outcome;
}

} // namespace diag
