// The traceroute engine: UDP probes with a growing time to live, answered by
// the ICMP errors of the routers on the way and of the destination.
#include "diagnostics.h"

#include "diag/echo.h"
#include "diag/field.h"
#include "diag/monotonic.h"
#include "diag/traceroute_answer.h"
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

constexpr uint16_t kProbePort = 33434;
constexpr int kMaxTokens = 13;
constexpr rsize_t kOptionBudget = 256;
constexpr int kHopLimitDefault = 30;
constexpr int kHopLimitMax = 64;
constexpr int kWaitDefault = 5;
constexpr int kWaitNoLimit = INT_MAX;
constexpr int kProbesDefault = 3;
constexpr int kProbesMax = 3;
constexpr int kMinPayload = 28;
constexpr int kMaxPayload = 65536;
constexpr std::size_t kReceiveSize = 1024;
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
    int32_t start_ms = 0;
    char destination_text[32] = {};
    sockaddr_in destination{};
    diag::unique_fd receive_fd;
    diag::unique_fd send_fd;
    diag::unique_malloc<unsigned char[]> payload;
    std::size_t payload_length = 0;
    diag::udp_probe_id probe{};
    bool source_port_known = false;
    std::array<unsigned char, kReceiveSize> buffer;
    // A silent hop repeats the type of the latest accepted answer.
    int last_answer_type = 0;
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
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0])
        return -EHOSTUNREACH;
    in_addr first{};
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    if (format_field(run.destination_text, sizeof run.destination_text, "%s", inet_ntoa(first)) != 0)
        return -EHOSTUNREACH;

    run.destination.sin_family = AF_INET;
    run.destination.sin_addr.s_addr = inet_addr(run.destination_text);
    run.destination.sin_port = htons(kProbePort);
    run.probe.destination = run.destination.sin_addr.s_addr;
    run.probe.destination_port = run.destination.sin_port;
    return 0;
}

// Lets only the two answer types through to the raw socket, so echo traffic
// of other programs does not wake the wait. The matcher decides either way;
// a kernel without the filter only costs wake-ups.
void filter_answer_types(int fd)
{
    constexpr int kSolRaw = 255;
    constexpr int kIcmpFilter = 1;
    struct {
        uint32_t blocked;
    } filter{~((1u << 3) | (1u << 11))};
    (void)setsockopt(fd, kSolRaw, kIcmpFilter, &filter, sizeof filter);
}

int open_sockets(trace_run &run)
{
    run.receive_fd.reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!run.receive_fd) {
        std::perror("receive socket");
        return -1;
    }
    filter_answer_types(run.receive_fd.get());
    run.send_fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!run.send_fd) {
        std::perror("send socket");
        return -1;
    }
    return 0;
}

int make_payload(trace_run &run, int packet_length)
{
    if (packet_length <= 0 || packet_length > kMaxPayload)
        return -EINVAL;
    int length = packet_length < kMinPayload ? kMinPayload : packet_length;
    run.payload.reset(static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(length), 1)));
    if (!run.payload) {
        int error = errno;
        std::perror("unable to create send buffer:");
        return -error;
    }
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

void bind_interface(trace_run &run)
{
    if (!run.settings.has_interface)
        return;
    char name[16] = {};
    format_field(name, sizeof name, "%s", run.settings.interface);
    if (setsockopt(run.send_fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) != 0)
        std::perror("can't bind to interface specified, binded to default interface:");
}

int set_up(trace_run &run, int packet_length)
{
    int rc = open_sockets(run);
    if (rc == 0)
        rc = make_payload(run, packet_length);
    if (rc == 0)
        rc = make_hop_array(run);
    if (rc == 0)
        bind_interface(run);
    return rc;
}

// ---- Probes and answers --------------------------------------------------

// Wait for one probe's answer in milliseconds; -1 = no limit. Waits beyond
// what poll takes are capped at its largest finite wait.
int wait_ms_of(int wait_s)
{
    if (wait_s == kWaitNoLimit)
        return -1;
    long long ms = static_cast<long long>(wait_s) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int set_ttl(trace_run &run, int ttl)
{
    if (setsockopt(run.send_fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        int error = errno;
        std::perror("Could not set TTL:");
        return -error;
    }
    return 0;
}

// The answer quotes the source port the kernel picked at the first send.
int learn_source_port(trace_run &run)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(run.send_fd.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        int error = errno;
        std::perror("getsockname");
        return -error;
    }
    run.probe.source_port = local.sin_port;
    run.source_port_known = true;
    return 0;
}

int send_probe(trace_run &run, int32_t &send_ms)
{
    send_ms = diag_monotonic_ms();
    if (sendto(run.send_fd.get(), run.payload.get(), run.payload_length, 0,
               reinterpret_cast<const sockaddr *>(&run.destination), sizeof run.destination) < 0) {
        int error = errno;
        std::perror("send");
        return -error;
    }
    return run.source_port_known ? 0 : learn_source_port(run);
}

struct probe_answer {
    in_addr source{};
    int type = 0;
    int32_t rtt_ms = 0;
};

enum class wait_result { answered, timed_out, failed };

// Reads datagrams until one answers our probe or the probe's wait (measured
// from send_ms) is over. Anything else on the socket is skipped.
wait_result await_answer(trace_run &run, int32_t send_ms, int wait_ms, probe_answer &answer,
                         int &error)
{
    for (;;) {
        int timeout = -1;
        if (wait_ms >= 0) {
            long long left = static_cast<long long>(wait_ms) -
                             diag::elapsed_ms(diag_monotonic_ms(), send_ms);
            if (left <= 0)
                return wait_result::timed_out;
            timeout = static_cast<int>(left);
        }
        pollfd readable{run.receive_fd.get(), POLLIN, 0};
        int ready = poll(&readable, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            std::perror("poll");
            return wait_result::failed;
        }
        if (ready == 0)
            continue; // the remaining time decides, so an early wake-up waits again

        // Non-blocking, so the read can never outlast the wait.
        ssize_t got = recvfrom(run.receive_fd.get(), run.buffer.data(), run.buffer.size(),
                               MSG_DONTWAIT, nullptr, nullptr);
        int32_t receive_ms = diag_monotonic_ms();
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            error = errno;
            std::perror("recv:");
            return wait_result::failed;
        }
        std::span<const unsigned char> datagram(run.buffer.data(), static_cast<std::size_t>(got));
        int type = diag::traceroute_answer_type(datagram, run.probe);
        if (type < 0)
            continue;
        std::memcpy(&answer.source, datagram.data() + 12, sizeof answer.source);
        answer.type = type;
        answer.rtt_ms = diag::elapsed_ms(receive_ms, send_ms);
        return wait_result::answered;
    }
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

// Returns true when the answer came from the destination.
bool record_answer(trace_run &run, route_hop &hop, const probe_answer &answer)
{
    char dotted[16] = {};
    format_field(dotted, sizeof dotted, "%s", inet_ntoa(answer.source));

    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr = answer.source;
    char name[128] = {};
    const char *host = dotted;
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&node), sizeof node, name, sizeof name,
                    nullptr, 0, 0) == 0)
        host = name;

    format_field(hop.hophost, sizeof hop.hophost, "%s", host);
    format_field(hop.hophost_address, sizeof hop.hophost_address, "%s", dotted);
    append_rtt_entry(hop, "%d", answer.rtt_ms);
    hop.hophost_err_code = answer.type;
    run.last_answer_type = answer.type;
    return std::strcmp(dotted, run.destination_text) == 0;
}

void record_silent_hop(trace_run &run, route_hop &hop)
{
    hop.hophost[0] = '\0';
    hop.hophost_address[0] = '\0';
    append_rtt_entry(hop, "%d", run.settings.wait_s);
    hop.hophost_err_code = run.last_answer_type;
}

// One hop: 1 = the destination answered, 0 = go on with the next hop, < 0 = failure.
int trace_hop(trace_run &run, int ttl)
{
    int rc = set_ttl(run, ttl);
    if (rc != 0)
        return rc;

    route_hop &hop = run.result->pxRouteHops[ttl - 1];
    const int wait_ms = wait_ms_of(run.settings.wait_s);
    const bool no_limit = wait_ms < 0;
    int32_t send_ms = 0;
    probe_answer answer;
    int error = 0;

    for (int probe = 1; probe <= run.settings.probes; ++probe) {
        rc = send_probe(run, send_ms);
        if (rc != 0)
            return rc;
        if (no_limit)
            continue; // all probes leave back to back, then one answer is read
        switch (await_answer(run, send_ms, wait_ms, answer, error)) {
        case wait_result::failed:
            return -error;
        case wait_result::answered:
            return record_answer(run, hop, answer) ? 1 : 0;
        case wait_result::timed_out:
            if (probe < run.settings.probes)
                append_rtt_entry(hop, "%d,", run.settings.wait_s);
            else
                record_silent_hop(run, hop);
            break;
        }
    }
    if (!no_limit)
        return 0;
    if (await_answer(run, send_ms, -1, answer, error) == wait_result::failed)
        return -error;
    return record_answer(run, hop, answer) ? 1 : 0;
}

// 0 with the destination's hop in ttl, -999 when the hop limit is used up.
int trace_hops(trace_run &run, int &ttl)
{
    for (ttl = 1; ttl <= run.settings.hop_limit; ++ttl) {
        int rc = trace_hop(run, ttl);
        if (rc < 0)
            return rc;
        if (rc == 1)
            return 0;
    }
    return kHopLimitUsedUp;
}

// ---- End of run ----------------------------------------------------------

void finish_run(trace_run &run, int outcome, int ttl)
{
    traceroute_result &result = *run.result;
    int32_t end_ms = diag_monotonic_ms();
    const char *state = "Error_Internal";
    result.response_time = 0;
    result.numOfHops = 0;
    if (outcome == 0) {
        state = "Complete";
        result.response_time = diag::elapsed_ms(end_ms, run.start_ms);
        result.numOfHops = ttl;
    } else if (outcome == kHopLimitUsedUp) {
        state = "Error_MaxHopCountExceeded";
        result.response_time = diag::elapsed_ms(end_ms, run.start_ms);
        result.numOfHops = run.settings.hop_limit;
    } else if (outcome == -EHOSTUNREACH) {
        state = "Error_CannotResolveHostName";
    }
    format_field(result.state, sizeof result.state, "%s", state);
}

int trace(trace_run &run, char *copy, rsize_t length, int packet_length, int &ttl)
{
    int rc = parse_option_text(copy, length, run.settings);
    if (rc != 0)
        return rc;
    run.start_ms = diag_monotonic_ms();
    rc = resolve_destination(run);
    if (rc != 0)
        return rc;
    rc = set_up(run, packet_length);
    if (rc != 0)
        return rc;
    memset_s(run.buffer.data(), run.buffer.size(), 0, run.buffer.size());
    return trace_hops(run, ttl);
}

} // namespace

extern "C" int kolm_traceroute(const char *options, int packet_length, traceroute_result *result)
{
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
    int ttl = 0;
    int outcome = trace(run, copy.get(), length, packet_length, ttl);
    finish_run(run, outcome, ttl);
    return outcome;
}
