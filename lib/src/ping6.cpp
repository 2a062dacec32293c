// kolm_ping6: the library's IPv6 echo probe, for numeric addresses.
#include "diagnostics.h"

#include "diag/echo.h"
#include "diag/echo_run.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <safe_mem_lib.h>
#include <sys/socket.h>
#include <unistd.h>

unsigned char G[192];

namespace {

constexpr int kAnswerWaitMs = 3000;
constexpr const char *kName = "kolm_ping6";

void log_error_code(int error)
{
    diag_log_as(LOG_ERR, kName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -error, std::strerror(error));
}

// The accepted message is kept in G, cut at its size.
void keep_in_g(std::span<const unsigned char> message)
{
    std::size_t kept = message.size() < sizeof G ? message.size() : sizeof G;
    memset_s(G, sizeof G, 0, sizeof G);
    std::memcpy(G, message.data(), kept);
}

void on_probe(void *, const diag::echo_note &note)
{
    if (note.status != diag::echo_status::reply && note.status != diag::echo_status::error)
        return;
    keep_in_g(note.message);
    diag_log_as(LOG_INFO, kName, "libdiagnostics{%s, %d}:iRet === %d\n",
                note.status == diag::echo_status::reply ? 0 : note.icmp_type);
}

struct run_closer {
    void operator()(diag::echo_run *run) const { diag::echo_run_close(run); }
};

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

    in6_addr parsed;
    if (inet_pton(AF_INET6, address, &parsed) != 1) {
        diag_log_as(LOG_ERR, kName, "libdiagnostics{%s, %d}:ping6: invalid source address %s\n", address);
        if (count <= 0)
            return 0;
        // There is no address to send to.
        errno = EDESTADDRREQ;
        std::perror("socket sendto error");
        return 1;
    }

    diag::echo_request request;
    auto &destination = reinterpret_cast<sockaddr_in6 &>(request.destination);
    destination.sin6_family = AF_INET6;
    destination.sin6_addr = parsed;
    request.count = count;
    request.payload_size = static_cast<std::size_t>(size);
    request.wait_us = kAnswerWaitMs * 1000;
    request.pause_us = interval_us;
    request.find_source = false;

    std::unique_ptr<diag::echo_run, run_closer> run(diag::echo_run_open(request, on_probe, nullptr));
    if (!run) {
        log_error_code(ENOMEM);
        return -1;
    }
    int rc = diag::echo_run_start(run.get());
    if (rc == -ENOMEM) {
        log_error_code(ENOMEM);
        return -1;
    }
    if (rc != 0) {
        errno = -rc;
        // The raw socket itself, or its checksum offset and filter.
        std::perror(diag::echo_run_has_socket(run.get()) ? "setsockopt error" : "socket error");
        return 1;
    }
    diag::echo_run_wait(run.get());
    const diag::echo_tally &tally = diag::echo_run_tally(run.get());
    switch (tally.end) {
    case diag::echo_end::send_failed:
        return 1;
    case diag::echo_end::failed:
        errno = tally.error;
        std::perror("socket recvfrom error");
        return -1;
    default:
        break;
    }
    // Silence ended the run; with nothing of ours back yet the answer is 1.
    if (tally.fail_count > 0 && tally.result == -1)
        return -1;
    return tally.succ_count + tally.fail_count == 0 ? 1 : tally.result;
}
