// kolm_ping6: the library's IPv6 echo probe, for numeric addresses.
#include "diagnostics.h"

#include "diag/echo.h"
#include "diag/unique.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <safe_mem_lib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

unsigned char G[192];

namespace {

constexpr int kAnswerWaitMs = 3000;
constexpr const char *kName = "kolm_ping6";
// Every request of a call is the same message, sequence number 1.
constexpr std::uint16_t kSequence = 1;

struct destination_record {
    std::uint32_t length; // 0 while no address is set: the send is then refused
    sockaddr_in6 address;
};

void log_error_code(int error)
{
    diag_log_as(LOG_ERR, kName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -error, std::strerror(error));
}

// Only echo replies and errors can answer a probe; the rest (our own request
// when the target is local, neighbour discovery) would only cost wake-ups.
bool pass_only_answers(int fd)
{
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &filter);
    return setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0;
}

bool prepare_socket(int fd)
{
    int offset = 2;
    timeval bound{kAnswerWaitMs / 1000, 0};
    return setsockopt(fd, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset) == 0 && pass_only_answers(fd) &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

// Receives until a message answers the probe or the deadline passes. An
// accepted message is left in G, cut at its size.
bool wait_for_answer(int fd, const diag::echo6_probe &probe, std::span<unsigned char> room,
                     diag::echo_answer &answer)
{
    std::int64_t deadline = diag::echo_monotonic_ms() + kAnswerWaitMs;
    for (;;) {
        sockaddr_storage from{};
        long got = diag::receive_before(fd, deadline, room, &from);
        if (got < 0)
            return false;
        if (from.ss_family != AF_INET6)
            continue;
        const auto &sender = reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr;
        auto message = room.first(static_cast<std::size_t>(got));
        answer = diag::match_echo6(message, sender, probe);
        if (answer.verdict == diag::echo_verdict::skip)
            continue;
        std::size_t kept = message.size() < sizeof G ? message.size() : sizeof G;
        memset_s(G, sizeof G, 0, sizeof G);
        std::memcpy(G, message.data(), kept);
        return true;
    }
}

enum class probe_end { answered, send_failed, receive_failed };

probe_end probe(const destination_record &destination, std::span<const unsigned char> request,
                const diag::echo6_probe &expected, int interval_us, std::span<unsigned char> room, int &result)
{
    diag::unique_fd fd(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    if (!fd) {
        std::perror("socket error");
        return probe_end::send_failed;
    }
    if (!prepare_socket(fd.get())) {
        std::perror("setsockopt error");
        return probe_end::send_failed;
    }
    ssize_t sent = sendto(fd.get(), request.data(), request.size(), 0,
                          reinterpret_cast<const sockaddr *>(&destination.address), destination.length);
    if (sent <= 0) {
        std::perror("socket sendto error");
        return probe_end::send_failed;
    }
    diag::echo_answer answer;
    if (!wait_for_answer(fd.get(), expected, room, answer)) {
        std::perror("socket recvfrom error");
        return probe_end::receive_failed;
    }
    result = answer.verdict == diag::echo_verdict::reply ? 0 : answer.type;
    diag_log_as(LOG_INFO, kName, "libdiagnostics{%s, %d}:iRet === %d\n", result);
    fd.reset();
    diag::echo_pause_us(static_cast<unsigned long>(interval_us));
    return probe_end::answered;
}

} // namespace

extern "C" int kolm_ping6(const char *address, int interval_us, int count, int size)
{
    if (address == nullptr)
        return -1;
    // size + 8 must fit an IPv6 payload, and a negative pause would be taken
    // as an unsigned count of about 71 minutes.
    if (size < 0 || size > diag::echo6_max_payload || interval_us < 0) {
        log_error_code(EINVAL);
        return -1;
    }

    diag::unique_malloc<destination_record> destination(
        static_cast<destination_record *>(std::calloc(1, sizeof(destination_record))));
    if (!destination) {
        log_error_code(errno ? errno : ENOMEM);
        return -1;
    }
    int result;
    in6_addr parsed;
    if (inet_pton(AF_INET6, address, &parsed) == 1) {
        destination->address.sin6_family = AF_INET6;
        destination->address.sin6_port = 0;
        destination->address.sin6_addr = parsed;
        destination->length = sizeof destination->address;
        result = 1;
    } else {
        diag_log_as(LOG_ERR, kName, "libdiagnostics{%s, %d}:ping6: invalid source address %s\n", address);
        result = 0;
    }

    auto identifier = static_cast<std::uint16_t>(getpid() & 0xffff);
    auto payload = static_cast<std::size_t>(size);
    std::size_t request_size = diag::echo_header_size + payload;
    // An answer is at most as long as the request (a reply) or cut at the
    // size of G; errors quote our request after 48 bytes of their own.
    std::size_t room_size = request_size > sizeof G ? request_size : sizeof G;
    diag::unique_malloc<unsigned char[]> request_buffer(static_cast<unsigned char *>(std::calloc(request_size, 1)));
    diag::unique_malloc<unsigned char[]> room_buffer(static_cast<unsigned char *>(std::calloc(room_size, 1)));
    if (!request_buffer || !room_buffer) {
        log_error_code(errno ? errno : ENOMEM);
        return -1;
    }
    auto request = diag::build_echo6_request(std::span(request_buffer.get(), request_size), identifier, kSequence,
                                             payload);
    std::span<unsigned char> room(room_buffer.get(), room_size);
    diag::echo6_probe expected{destination->address.sin6_addr, identifier, kSequence};

    for (int n = 0; n < count; ++n) {
        switch (probe(*destination, request, expected, interval_us, room, result)) {
        case probe_end::answered:
            continue;
        case probe_end::send_failed:
            return 1;
        case probe_end::receive_failed:
            return -1;
        }
    }
    return result;
}
