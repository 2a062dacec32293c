// The traceroute routine: UDP probes with a growing time to live (IPv4) or
// hop limit (IPv6), answered by the ICMP or ICMPv6 errors of the routers on
// the way and of the destination, sent and matched by the probe engine. One
// run fills either record family; only the lookup and the address texts
// differ.
#include "diag/traceroute_run.h"

#include "diag/echo.h"
#include "diag/field.h"
#include "diag/probe_engine.h"
#include "diag/resolve.h"
#include "diag/address_text.h"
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
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every message is reported under the exported routine's name, whichever
// helper logs it. Set at the start of each run (the routines are not
// re-entrant: the option scanner is process-wide too).
const char *routine_name = "kolm_traceroute";

#define trace_log_error(code)                                                                  \
    diag_log_as(LOG_ERR, routine_name, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", (code),  \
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
// A node on the way answered "unreachable": the negated errno of that answer.
constexpr int kNoRouteOnTheWay = -EHOSTUNREACH;

struct trace_settings {
    char interface[16] = {};
    bool has_interface = false;
    int hop_limit = kHopLimitDefault;
    int wait_s = kWaitDefault;
    int probes = kProbesDefault;
    const char *host = nullptr;
};

// The caller's record, of either family, as the run writes it.
struct trace_record {
    int family = AF_INET;
    char *state = nullptr;
    std::size_t state_size = 0;
    int32_t *response_time = nullptr;
    int32_t *num_of_hops = nullptr;
    route_hop **hops4 = nullptr;  // AF_INET: &result->pxRouteHops
    route_hop6 **hops6 = nullptr; // AF_INET6
};

// One hop entry's fields, whichever record holds it.
struct hop_fields {
    char *host;
    std::size_t host_size;
    char *address;
    std::size_t address_size;
    int32_t *err_code;
    char *rtt;
    std::size_t rtt_size;
};

template <class Hop> hop_fields fields_of(Hop &hop)
{
    return {hop.hophost, sizeof hop.hophost, hop.hophost_address, sizeof hop.hophost_address,
            &hop.hophost_err_code, hop.hophost_rtt_time, sizeof hop.hophost_rtt_time};
}

struct trace_run {
    trace_record record;
    trace_settings settings;
    std::int64_t start_us = 0;
    char destination_text[INET6_ADDRSTRLEN] = {};
    sockaddr_storage destination{};
    std::size_t payload_length = 0;
    const diag::trace_observer *observer = nullptr;
    // The hop whose tries are being made, and what they gave so far.
    diag::trace_hop hop{};
    int destination_hop = 0; // the hop the destination answered at, 0 while none
    int unreachable_hop = 0; // a node before the destination said there is no way on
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

// The lookup rule of every front end, for the record's family: an IPv4
// address (a dotted address, or a name with an A record or hosts entry),
// or an IPv6 one (with its zone, if one is given). A dotted IPv4 address is
// never an IPv6 destination.
int resolve_destination(trace_run &run)
{
    run.unresolved = true;
    const bool v6 = run.record.family == AF_INET6;
    if (diag::resolve_host(run.settings.host, v6 ? diag::family_rule::ipv6 : diag::family_rule::ipv4,
                           run.destination) != 0)
        return -EHOSTUNREACH;
    diag::address_text_buffer text;
    if (format_field(run.destination_text, sizeof run.destination_text, "%s",
                     diag::address_text(run.destination, text)) != 0 ||
        run.destination_text[0] == '\0')
        return -EHOSTUNREACH;
    if (v6)
        reinterpret_cast<sockaddr_in6 &>(run.destination).sin6_port = htons(diag::kTraceProbePort);
    else
        reinterpret_cast<sockaddr_in &>(run.destination).sin_port = htons(diag::kTraceProbePort);
    run.unresolved = false;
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
template <class Hop> int make_hops(Hop **out, int count)
{
    rsize_t size = static_cast<rsize_t>(count) * sizeof(Hop);
    auto *hops = static_cast<Hop *>(std::malloc(size));
    *out = hops;
    if (!hops) {
        int error = errno;
        std::perror("unable to create pxRouteHops array:");
        return -error;
    }
    memset_s(hops, size, 0, size);
    return 0;
}

int make_hop_array(trace_run &run)
{
    if (run.record.family == AF_INET6)
        return make_hops(run.record.hops6, run.settings.hop_limit);
    return make_hops(run.record.hops4, run.settings.hop_limit);
}

// Wait for one probe's answer in microseconds; -1 = no limit.
std::int64_t wait_us_of(int wait_s)
{
    if (wait_s == kWaitNoLimit)
        return -1;
    return static_cast<std::int64_t>(wait_s) * 1000000;
}

// ---- Hop records ---------------------------------------------------------

void append_rtt_entry(const hop_fields &hop, const char *format, int value)
{
    char entry[16] = {};
    char scratch[64] = {};
    format_field(entry, sizeof entry, format, value);
    format_field(scratch, sizeof scratch, "%s%s", hop.rtt, entry);
    format_field(hop.rtt, hop.rtt_size, "%s", scratch);
}

hop_fields record_of(trace_run &run, int hop_number)
{
    if (run.record.family == AF_INET6)
        return fields_of((*run.record.hops6)[hop_number - 1]);
    return fields_of((*run.record.hops4)[hop_number - 1]);
}

// The answerer's address text and its reverse name (the text when it has none).
// Returns true when the answer came from the destination.
bool name_answerer(trace_run &run, const sockaddr_storage &answerer, char *text, std::size_t text_size,
                   char *name, std::size_t name_size)
{
    if (run.record.family == AF_INET6) {
        const auto &source = reinterpret_cast<const sockaddr_in6 &>(answerer);
        if (!inet_ntop(AF_INET6, &source.sin6_addr, text, static_cast<socklen_t>(text_size)))
            text[0] = '\0';
        // With its scope, so that a link-local answerer's name is looked up on its link.
        if (getnameinfo(reinterpret_cast<const sockaddr *>(&source), sizeof source, name,
                        static_cast<socklen_t>(name_size), nullptr, 0, 0) != 0)
            format_field(name, name_size, "%s", text);
        const auto &destination = reinterpret_cast<const sockaddr_in6 &>(run.destination);
        return std::memcmp(&source.sin6_addr, &destination.sin6_addr, sizeof source.sin6_addr) == 0;
    }
    const auto &source = reinterpret_cast<const sockaddr_in &>(answerer);
    format_field(text, text_size, "%s", inet_ntoa(source.sin_addr));
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr = source.sin_addr;
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&node), sizeof node, name,
                    static_cast<socklen_t>(name_size), nullptr, 0, 0) != 0)
        format_field(name, name_size, "%s", text);
    return std::strcmp(text, run.destination_text) == 0;
}

// Returns true when the answer came from the destination.
bool record_answer(trace_run &run, const hop_fields &hop, const diag::probe_report &answer)
{
    char text[INET6_ADDRSTRLEN] = {};
    char name[128] = {};
    bool from_destination = name_answerer(run, answer.answerer, text, sizeof text, name, sizeof name);

    format_field(hop.host, hop.host_size, "%s", name);
    format_field(hop.address, hop.address_size, "%s", text);
    append_rtt_entry(hop, "%d", static_cast<int>(answer.rtt_us / 1000));
    *hop.err_code = answer.icmp_type;
    run.last_answer_type = answer.icmp_type;
    return from_destination;
}

void record_silent_hop(trace_run &run, const hop_fields &hop)
{
    hop.host[0] = '\0';
    hop.address[0] = '\0';
    append_rtt_entry(hop, "%d", run.settings.wait_s);
    *hop.err_code = run.last_answer_type;
}

void hop_final(trace_run &run)
{
    if (run.record.family == AF_INET6)
        run.hop.record6 = &(*run.record.hops6)[run.hop.number - 1];
    else
        run.hop.record = &(*run.record.hops4)[run.hop.number - 1];
    if (run.observer && run.observer->hop_final)
        run.observer->hop_final(run.observer->context, run.hop);
}

void begin_hop(trace_run &run, int number)
{
    run.hop = diag::trace_hop{};
    run.hop.number = number;
}

// Destination unreachable (ICMP type 3, ICMPv6 type 1): from a node before
// the destination it ends the trace, as no later hop can be reached.
bool is_unreachable(const trace_run &run, int icmp_type)
{
    return icmp_type == (run.record.family == AF_INET6 ? 1 : 3);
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
    const hop_fields hop = record_of(run, report.hop);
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
        else if (is_unreachable(run, report.icmp_type))
            run.unreachable_hop = report.hop;
        hop_final(run);
        return run.destination_hop || run.unreachable_hop ? diag::probe_next::stop : diag::probe_next::go_on;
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
    plan.destination = run.destination;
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
    if (run.unreachable_hop) {
        ttl = run.unreachable_hop;
        return kNoRouteOnTheWay;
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
    trace_record &result = run.record;
    const diag::probe_sys &sys = diag::real_probe_sys();
    auto elapsed_ms = static_cast<int32_t>((sys.now_us(sys.self) - run.start_us) / 1000);
    const char *state = "Error_Internal";
    *result.response_time = 0;
    *result.num_of_hops = 0;
    if (outcome == 0) {
        state = "Complete";
        *result.response_time = elapsed_ms;
        *result.num_of_hops = ttl;
    } else if (outcome == kHopLimitUsedUp) {
        state = "Error_MaxHopCountExceeded";
        *result.response_time = elapsed_ms;
        *result.num_of_hops = run.settings.hop_limit;
    } else if (outcome == kNoRouteOnTheWay && run.unreachable_hop) {
        // The path up to the node that had no way on.
        state = "Error_NoRouteToHost";
        *result.response_time = elapsed_ms;
        *result.num_of_hops = ttl;
    } else if (outcome == -EHOSTUNREACH && run.unresolved) {
        // A send refused for want of a route gives the same code.
        state = "Error_CannotResolveHostName";
    }
    format_field(result.state, result.state_size, "%s", state);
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

// Where a run writes into the caller's record; nothing for a null one.
trace_record record_for(traceroute_result *result)
{
    trace_record r;
    if (!result)
        return r;
    r.family = AF_INET;
    r.state = result->state;
    r.state_size = sizeof result->state;
    r.response_time = &result->response_time;
    r.num_of_hops = &result->numOfHops;
    r.hops4 = &result->pxRouteHops;
    return r;
}

trace_record record_for(traceroute6_result *result)
{
    trace_record r;
    if (!result)
        return r;
    r.family = AF_INET6;
    r.state = result->state;
    r.state_size = sizeof result->state;
    r.response_time = &result->response_time;
    r.num_of_hops = &result->numOfHops;
    r.hops6 = &result->pxRouteHops;
    return r;
}

// One body for both families (result_size: the whole record, cleared first).
int run_either(const char *name, const char *options, int packet_length, void *result,
               std::size_t result_size, const trace_record &record,
               const diag::trace_observer *observer, diag::trace_facts *facts)
{
    routine_name = name;
    if (facts)
        *facts = diag::trace_facts{};
    if (!options || !result) {
        trace_log_error(-1);
        return -1;
    }
    memset_s(result, result_size, 0, result_size);

    diag::unique_malloc<char[]> copy(strdup(options));
    if (!copy)
        return -1;
    rsize_t length = strnlen_s(copy.get(), kOptionBudget);
    if (length == 0)
        return -1;

    trace_run run;
    run.record = record;
    run.observer = observer;
    int ttl = 0;
    int outcome = trace(run, copy.get(), length, packet_length, ttl, facts);
    finish_run(run, outcome, ttl);
    return outcome;
}

} // namespace

namespace diag {

int traceroute_run(const char *options, int packet_length, traceroute_result *result,
                   const trace_observer *observer, trace_facts *facts)
{
    return run_either("kolm_traceroute", options, packet_length, result, sizeof *result,
                      record_for(result), observer, facts);
}

int traceroute6_run(const char *options, int packet_length, traceroute6_result *result,
                    const trace_observer *observer, trace_facts *facts)
{
    return run_either("kolm_traceroute6", options, packet_length, result, sizeof *result,
                      record_for(result), observer, facts);
}

namespace {

bool unresolved(int rc, const char *state)
{
    return rc == -EHOSTUNREACH && std::strcmp(state, "Error_CannotResolveHostName") == 0;
}

} // namespace

void trace_either(const char *options, int packet_length, const trace_observer *observer, trace_outcome &out)
{
    memset_s(&out, sizeof out, 0, sizeof out);
    out.family = AF_INET;
    out.rc = traceroute_run(options, packet_length, &out.v4, observer, &out.facts);
    if (!unresolved(out.rc, out.v4.state))
        return;
    trace_facts facts6{};
    int rc6 = traceroute6_run(options, packet_length, &out.v6, observer, &facts6);
    if (unresolved(rc6, out.v6.state)) {
        std::free(out.v6.pxRouteHops);
        out.v6.pxRouteHops = nullptr;
        return;
    }
    std::free(out.v4.pxRouteHops);
    out.v4.pxRouteHops = nullptr;
    out.family = AF_INET6;
    out.rc = rc6;
    out.facts = facts6;
}

} // namespace diag
