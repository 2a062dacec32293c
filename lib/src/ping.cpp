// kolm_ping: the library's IPv4 echo probe.
#include "diagnostics.h"

#include "diag/echo.h"
#include "diag/unique.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <safe_mem_lib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kAnswerWaitMs = 3000;
constexpr const char *kName = "kolm_ping";

int icmp_protocol()
{
    const protoent *entry = getprotobyname("ICMP");
    if (entry)
        return entry->p_proto;
    diag_log_as(LOG_CRIT, kName, "libdiagnostics{%s, %d}:Fetching protocol info failed, setting to default\n");
    return IPPROTO_ICMP;
}

void log_error_code(int error)
{
    diag_log_as(LOG_ERR, kName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -error, std::strerror(error));
}

// The receive time-out stays on the socket as the bound of a plain receive;
// the wait itself runs against its own deadline so that skipped datagrams do
// not restart the 3 seconds.
bool set_receive_timeout(int fd)
{
    timeval bound{kAnswerWaitMs / 1000, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

const char *dotted(in_addr address, char (&text)[INET_ADDRSTRLEN])
{
    return inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

// One probe on its own socket, closed after the pause. Returns the probe's
// result; ok turns false when a socket call failed (reported through perror),
// which ends the run.
int probe(const sockaddr_in &destination, int protocol, std::uint16_t identifier, std::uint16_t sequence,
          std::size_t size, int interval_us, std::span<unsigned char> room, bool &ok)
{
    ok = false;
    memset_s(room.data(), room.size(), 0, room.size());

    diag::unique_fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!fd) {
        std::perror("socket error");
        return -1;
    }
    // First, so that little else is queued before it: spares wake-ups for
    // other ICMP traffic. The matching decides either way, so a kernel
    // without the filter costs only time.
    (void)diag::pass_only_echo_answers(fd.get());
    if (!set_receive_timeout(fd.get())) {
        std::perror("Setsockopt error");
        return -1;
    }

    auto request = diag::build_echo_request(room, identifier, sequence, size);
    ssize_t sent = sendto(fd.get(), request.data(), request.size(), 0,
                          reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    if (sent <= 0) {
        std::perror("socket sendto error");
        return -1;
    }

    diag::echo_probe expected{destination.sin_addr, identifier, sequence, size};
    diag::echo_answer answer;
    auto waited = diag::wait_for_echo4(fd.get(), expected, diag::echo_monotonic_ms() + kAnswerWaitMs, room, answer);
    if (waited != diag::echo_wait::answered) {
        std::perror("socket recvfrom error");
        return -1;
    }

    int result = answer.verdict == diag::echo_verdict::reply ? 0 : answer.type;
    char source[INET_ADDRSTRLEN], target[INET_ADDRSTRLEN];
    diag_log_as(LOG_INFO, kName, "libdiagnostics{%s, %d}:src=%s, dst=%s, icmp_code=%d iRet=%d\n",
                dotted(answer.source, source), dotted(answer.destination, target), answer.code, result);
    diag::echo_pause_us(static_cast<unsigned long>(interval_us));
    ok = true;
    return result;
}

} // namespace

extern "C" int kolm_ping(const char *host, int interval_us, int count, int size)
{
    auto identifier = static_cast<std::uint16_t>(getpid() & 0xffff);
    int protocol = icmp_protocol();
    if (host == nullptr)
        return -1;
    // size + 8 must fit an IPv4 datagram, and a negative pause would be taken
    // as an unsigned count of about 71 minutes.
    if (size < 0 || size > diag::echo4_max_payload || interval_us < 0) {
        log_error_code(EINVAL);
        return -1;
    }

    const hostent *entry = gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list[0] == nullptr) {
        std::fprintf(stderr, "unknown host %s\n", host);
        return -1;
    }
    sockaddr_in destination{};
    destination.sin_family = static_cast<sa_family_t>(entry->h_addrtype);
    destination.sin_port = 0;
    std::memcpy(&destination.sin_addr, entry->h_addr_list[0], sizeof destination.sin_addr);

    // Room for the whole answer, header included; the request uses the front.
    auto payload = static_cast<std::size_t>(size);
    std::size_t room_size = diag::echo4_receive_room(payload);
    diag::unique_malloc<unsigned char[]> buffer(static_cast<unsigned char *>(std::calloc(room_size, 1)));
    if (!buffer) {
        log_error_code(errno ? errno : ENOMEM);
        return -1;
    }
    std::span<unsigned char> room(buffer.get(), room_size);

    int result = 0;
    for (int n = 1; n <= count; ++n) {
        bool ok;
        result = probe(destination, protocol, identifier, static_cast<std::uint16_t>(n), payload, interval_us,
                       room, ok);
        if (!ok)
            break;
    }
    return result;
}
