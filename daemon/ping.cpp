// The "ping" method: a series of ICMP echo probes measured inside the
// handler, one raw socket per probe, with the outcome left in a status file.
#include "arguments.h"
#include "diagnosticsd.h"
#include "status_file.h"
#include "status_lines.h"

#include "diag/echo.h"
#include "diag/unique.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <span>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr const char *kHandlerName = "ping_diagnostics";
constexpr int kAnswerWaitSeconds = 3;
constexpr std::size_t kEchoHeader = 8;
constexpr std::size_t kLargestIpv4Header = 60;
// An error quotes our request's IP header and its first 8 bytes.
constexpr std::size_t kLargestQuote = kLargestIpv4Header + kEchoHeader;

struct tally {
    int succ_count = 0;
    int fail_count = 0;
    int result = -1; // -1 until a probe succeeds; then the last probe's code
};

struct target {
    sockaddr_in address;
    int protocol;
    uint16_t identifier;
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

// The pause may be a million microseconds or more, which usleep need not take.
void pause_microseconds(int32_t microseconds)
{
    timespec left{microseconds / 1000000, static_cast<long>(microseconds % 1000000) * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void count_failure(tally &counts, const char *what)
{
    std::perror(what);
    ++counts.fail_count;
    counts.result = -1;
}

// Waits up to the probe's bound for the datagram that answers it, skipping
// everything else the raw socket sees. Returns the answer, or kind none with
// errno set when the bound passed or the receive failed.
diag::echo_answer await_answer(int fd, const target &to, uint16_t sequence,
                               std::span<uint8_t> buffer)
{
    const diag::echo_deadline deadline = diag::echo_deadline_after_ms(kAnswerWaitSeconds * 1000);
    for (;;) {
        int ready = diag::echo_wait_readable(fd, deadline);
        if (ready <= 0) {
            if (ready == 0)
                errno = EAGAIN;
            return {};
        }
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return {};
        }
        diag::echo_answer answer = diag::echo_classify(
            buffer.first(static_cast<std::size_t>(n)), to.address.sin_addr, to.identifier,
            sequence);
        if (answer.kind != diag::echo_answer_kind::none)
            return answer;
    }
}

// One probe on a socket of its own. Returns false when the run must stop.
bool run_probe(const target &to, uint16_t sequence, std::span<uint8_t> buffer,
               std::size_t request_length, int32_t pause_us, tally &counts)
{
    memset_s(buffer.data(), buffer.size(), 0, buffer.size());

    diag::unique_fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, to.protocol));
    if (!fd) {
        count_failure(counts, "socket error");
        return false;
    }
    timeval bound{kAnswerWaitSeconds, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
        count_failure(counts, "Setsockopt error");
        return false;
    }
    counts.result = 0;

    std::span<uint8_t> request = buffer.first(request_length);
    diag::echo_request_write(request, to.identifier, sequence);
    ssize_t sent = ::sendto(fd.get(), request.data(), request.size(), 0,
                            reinterpret_cast<const sockaddr *>(&to.address), sizeof to.address);
    if (sent <= 0) {
        count_failure(counts, "socket sendto error");
        return false;
    }

    diag::echo_answer answer = await_answer(fd.get(), to, sequence, buffer);
    switch (answer.kind) {
    case diag::echo_answer_kind::none:
        count_failure(counts, "socket recvfrom error");
        return false;
    case diag::echo_answer_kind::reply:
        ++counts.succ_count;
        break;
    case diag::echo_answer_kind::error:
        ++counts.fail_count;
        counts.result = answer.type;
        break;
    }
    pause_microseconds(pause_us);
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
    to.identifier = identifier;
    if (!resolve(args.host, to.address)) {
        std::fprintf(stderr, "unknown host %s\n", args.host);
        return;
    }

    // The request is exactly size + 8 bytes; the buffer also holds the
    // largest IPv4 header in front of the whole answer, be it our reply
    // coming back or an error quoting our request.
    const std::size_t request_length = static_cast<std::size_t>(args.size) + kEchoHeader;
    const std::size_t capacity =
        kLargestIpv4Header + kEchoHeader + std::max(static_cast<std::size_t>(args.size), kLargestQuote);
    diag::unique_malloc<uint8_t[]> buffer(static_cast<uint8_t *>(std::calloc(capacity, 1)));
    if (!buffer) {
        int error = errno ? errno : ENOMEM;
        diag_log_as(LOG_ERR, kHandlerName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -error,
                    std::strerror(error));
        return;
    }
    std::span<uint8_t> probe_buffer(buffer.get(), capacity);

    for (int32_t sent = 0; sent < args.count; ++sent) {
        auto sequence = static_cast<uint16_t>(sent + 1);
        if (!run_probe(to, sequence, probe_buffer, request_length, args.pause_us, counts))
            break;
    }
}

} // namespace

extern "C" int ping_diagnostics(struct ubus_context *, struct ubus_object *,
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
    return UBUS_STATUS_OK;
}
