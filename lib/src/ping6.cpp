// kolm_ping6: the library's IPv6 echo probe, for numeric addresses.
#include "diagnostics.h"

#include "diag/echo.h"
#include "diag/probe_engine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

struct ping6_run {
    int result = 1; // nothing of ours came back yet
    int returned = 0; // set when the run ends the routine early
    bool ended_early = false;
};

// The accepted message is kept in G, cut at its size.
void keep_in_g(std::span<const unsigned char> message)
{
    std::size_t kept = message.size() < sizeof G ? message.size() : sizeof G;
    memset_s(G, sizeof G, 0, sizeof G);
    std::memcpy(G, message.data(), kept);
}

diag::probe_next on_probe(void *context, const diag::probe_report &report)
{
    auto &run = *static_cast<ping6_run *>(context);
    switch (report.event) {
    case diag::probe_event::sent:
        return diag::probe_next::go_on;
    case diag::probe_event::answered:
        run.result = report.echo_reply ? 0 : report.icmp_type;
        keep_in_g(report.message);
        diag_log_as(LOG_INFO, kName, "libdiagnostics{%s, %d}:iRet === %d\n", run.result);
        return diag::probe_next::go_on;
    case diag::probe_event::timed_out:
        errno = EAGAIN;
        std::perror("socket recvfrom error");
        run.ended_early = true;
        run.returned = -1;
        return diag::probe_next::stop;
    case diag::probe_event::send_failed:
        errno = report.error;
        std::perror("socket sendto error");
        run.ended_early = true;
        run.returned = 1;
        return diag::probe_next::stop;
    }
    return diag::probe_next::stop;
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

    diag::probe_plan plan;
    plan.kind = diag::probe_kind::echo;
    auto &destination = reinterpret_cast<sockaddr_in6 &>(plan.destination);
    destination.sin6_family = AF_INET6;
    destination.sin6_addr = parsed;
    plan.payload_size = static_cast<std::size_t>(size);
    plan.wait_us = kAnswerWaitMs * 1000;
    plan.count = count;
    plan.identifier = static_cast<std::uint16_t>(getpid() & 0xffff);
    plan.pause_us = interval_us;
    plan.pause_after_last = true;
    plan.find_source = false;

    ping6_run run;
    diag::probe_engine engine(diag::real_probe_sys(), plan, on_probe, nullptr, &run);
    int rc = engine.start();
    if (rc == -ENOMEM) {
        log_error_code(ENOMEM);
        return -1;
    }
    if (rc != 0) {
        errno = -rc;
        // The raw socket itself, or its checksum offset and filter.
        std::perror(engine.has_socket() ? "setsockopt error" : "socket error");
        return 1;
    }
    diag::run_blocking(engine);
    if (run.ended_early)
        return run.returned;
    if (engine.end() == diag::probe_end::failed) {
        errno = engine.error();
        std::perror("socket recvfrom error");
        return -1;
    }
    return run.result;
}
