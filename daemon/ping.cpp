// The "ping" method: a series of ICMP echo probes measured inside the
// handler, one raw socket per probe, with the outcome left in a status file.
#include "arguments.h"
#include "diagnosticsd.h"
#include "results.h"
#include "source_address.h"
#include "status_file.h"
#include "status_lines.h"

#include "diag/echo.h"
#include "diag/unique.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <span>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char *kHandlerName = "ping_diagnostics";
constexpr int kAnswerWaitSeconds = 3;

struct tally {
    int succ_count = 0;
    int fail_count = 0;
    int result = -1; // -1 until a probe succeeds; then the last probe's code
    diag::ping_end end = diag::ping_end::probed;
    diag::ping_times times{};
    char source[INET_ADDRSTRLEN] = {}; // where the probes left from, once one has
};

uint64_t monotonic_us()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

struct target {
    sockaddr_in address;
    int protocol;
};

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

// A pending SIGTERM/SIGINT: the loop ends once this handler returns, so the
// run stops at the current probe instead of holding the loop for hours.
bool loop_is_ending()
{
    return uloop_cancelling();
}

void count_failure(tally &counts, const char *what)
{
    std::perror(what);
    ++counts.fail_count;
    counts.result = -1;
}

void count_internal_failure(tally &counts, const char *what)
{
    count_failure(counts, what);
    counts.end = diag::ping_end::internal;
}

// One probe on a socket of its own. Returns false when the run must stop.
bool run_probe(const target &to, const diag::echo_probe &probe, std::span<unsigned char> buffer,
               int32_t pause_us, tally &counts)
{
    memset_s(buffer.data(), buffer.size(), 0, buffer.size());

    diag::unique_fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, to.protocol));
    if (!fd) {
        count_internal_failure(counts, "socket error");
        return false;
    }
    // First, so that little else is queued before it: spares wake-ups for
    // other ICMP traffic. The matching decides either way, so a kernel
    // without the filter costs only time.
    (void)diag::pass_only_echo_answers(fd.get());
    timeval bound{kAnswerWaitSeconds, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
        count_internal_failure(counts, "Setsockopt error");
        return false;
    }
    const int result_before = counts.result;
    counts.result = 0;

    std::span<unsigned char> request =
        diag::build_echo_request(buffer, probe.identifier, probe.sequence, probe.payload_size);
    const uint64_t sent_at = monotonic_us();
    ssize_t sent = ::sendto(fd.get(), request.data(), request.size(), 0,
                            reinterpret_cast<const sockaddr *>(&to.address), sizeof to.address);
    if (sent <= 0) {
        const int error = errno;
        count_internal_failure(counts, "socket sendto error");
        if (diag::send_error_is_no_route(error))
            counts.end = diag::ping_end::no_route;
        return false;
    }
    if (!counts.source[0])
        (void)diag::source_address_towards(to.address.sin_addr, counts.source, sizeof counts.source);

    // Only the reply to this probe, or an error quoting it, answers it;
    // everything else the raw socket sees is skipped until the bound.
    const std::int64_t deadline = diag::echo_monotonic_ms() + kAnswerWaitSeconds * 1000;
    diag::echo_answer answer;
    diag::echo_wait waited = diag::wait_for_echo4(fd.get(), probe, deadline, buffer, answer, loop_is_ending);
    if (waited == diag::echo_wait::stopped) {
        // Not measured: the outcome stays what the finished probes made it.
        counts.result = result_before;
        return false;
    }
    if (waited != diag::echo_wait::answered) {
        count_failure(counts, "socket recvfrom error");
        return false;
    }
    if (answer.verdict == diag::echo_verdict::reply) {
        // Within the 3-second bound, so it always fits.
        diag::ping_times_add(counts.times, static_cast<uint32_t>(monotonic_us() - sent_at));
        ++counts.succ_count;
    } else {
        ++counts.fail_count;
        counts.result = answer.type;
    }
    diag::echo_pause_us(static_cast<unsigned long>(pause_us), loop_is_ending);
    return true;
}

bool resolve(const char *host, sockaddr_in &address)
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

void measure(const diag::ping_arguments &args, int protocol, uint16_t identifier, tally &counts)
{
    target to{};
    to.protocol = protocol;
    if (!resolve(args.host, to.address)) {
        std::fprintf(stderr, "unknown host %s\n", args.host);
        counts.end = diag::ping_end::unresolved;
        return;
    }

    // The request is exactly size + 8 bytes; the buffer also holds the
    // largest IPv4 header in front of the whole answer, be it our reply
    // coming back or an error quoting our request.
    const auto payload_size = static_cast<std::size_t>(args.size);
    const std::size_t capacity = diag::echo4_receive_room(payload_size);
    diag::unique_malloc<unsigned char[]> buffer(
        static_cast<unsigned char *>(std::calloc(capacity, 1)));
    if (!buffer) {
        int error = errno ? errno : ENOMEM;
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -error,
                    std::strerror(error));
        counts.end = diag::ping_end::internal;
        return;
    }
    std::span<unsigned char> probe_buffer(buffer.get(), capacity);
    if (args.count <= 0)
        counts.end = diag::ping_end::no_probe;

    diag::echo_probe probe{to.address.sin_addr, identifier, 0, payload_size};
    for (int32_t sent = 0; sent < args.count && !loop_is_ending(); ++sent) {
        // Numbered from 1 in every call.
        probe.sequence = static_cast<uint16_t>(sent + 1);
        if (!run_probe(to, probe, probe_buffer, args.pause_us, counts))
            break;
    }
}

} // namespace

extern "C" int ping_diagnostics(struct ubus_context *ctx, struct ubus_object *,
                                struct ubus_request_data *, const char *, struct blob_attr *msg)
{
    char state[32];
    memset_s(state, sizeof state, 0, sizeof state);
    std::fputs("entered ping diagnostics\n", stderr);

    struct blob_attr *slots[__PING_MAX];
    memset_s(slots, sizeof slots, 0, sizeof slots);
    if (msg)
        blobmsg_parse(ping_policy, __PING_MAX, slots, blob_data(msg), blob_len(msg));

    diag::ping_arguments args{};
    int status = diag::ping_arguments_take(slots, &args);
    if (status != UBUS_STATUS_OK)
        return status;

    const pid_t self = ::getpid();
    const auto identifier = static_cast<uint16_t>(self & 0xffff);
    const int protocol = icmp_protocol_number();

    tally counts;
    measure(args, protocol, identifier, counts);

    sprintf_s(state, sizeof state, "%s", counts.result == 0 ? "Success" : "Failed");
    diag::ping_outcome outcome{state, args.host, counts.succ_count, counts.fail_count};
    // A lost outcome changes nothing for the caller, who only sees status 0.
    diag::status_file_write(DIAG_PING_STATUS_FILE, self, diag::ping_status_writer, &outcome);

    // After the file, so a listener reading it on the event sees this run.
    diag::ping_result result{counts.end,       args.host,        args.count,
                             args.size,        counts.succ_count, counts.fail_count,
                             counts.times,     AF_INET,           counts.source};
    diag::results_ping_send(ctx, &diag_object, result);
    return UBUS_STATUS_OK;
}
