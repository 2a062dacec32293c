// kolm_ping: the library's IPv4 echo probe.
#include "diagnostics.h"

#include "diag/echo.h"
#include "diag/probe_engine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Resolves a host to one IPv4 address, runs echo probes against it through the probe engine and
// reduces the outcome to one int. kolm_ping checks its arguments, fills a plan and runs the
// engine; on_probe receives the engine's reports, updates the ping_run passed as context and says
// whether to go on. Failures that on_probe did not handle are reported by kolm_ping from the
// engine's state.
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

// The result points into the caller's buffer or at an empty literal, so two addresses in one log
// call need two buffers. Anything but IPv4 gives the empty text.
const char *dotted(const sockaddr_storage &address, char (&text)[INET_ADDRSTRLEN])
{
    const auto &in = reinterpret_cast<const sockaddr_in &>(address);
    return address.ss_family == AF_INET && inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) ? text : "";
}

// What the run has made of its probes so far: the routine's result.
struct ping_run {
    int result = 0;
};

// Each answer is logged and becomes the result; silence or a failed send
// ends the run with -1, reported as the socket calls report them.
diag::probe_next on_probe(void *context, const diag::probe_report &report)
{
    auto &run = *static_cast<ping_run *>(context);
    switch (report.event) {
    case diag::probe_event::sent:
        return diag::probe_next::go_on;
    case diag::probe_event::answered: {
        // The last answer wins: a type 3 error followed by an echo reply leaves 0, the reverse
        // order leaves 3.
        run.result = report.echo_reply ? 0 : report.icmp_type;
        char source[INET_ADDRSTRLEN], target[INET_ADDRSTRLEN];
        diag_log_as(LOG_INFO, kName, "libdiagnostics{%s, %d}:src=%s, dst=%s, icmp_code=%d iRet=%d\n",
                    dotted(report.answerer, source), dotted(report.receiver, target), report.icmp_code, run.result);
        return diag::probe_next::go_on;
    }
    case diag::probe_event::timed_out:
        run.result = -1;
        // Set before perror, which prints the text for errno.
        errno = EAGAIN;
        std::perror("socket recvfrom error");
        return diag::probe_next::stop;
    case diag::probe_event::send_failed:
        run.result = -1;
        errno = report.error;
        std::perror("socket sendto error");
        return diag::probe_next::stop;
    }
    return diag::probe_next::stop;
}

} // namespace

extern "C" int kolm_ping(const char *host, int interval_us, int count, int size)
{
    // The ICMP identifier has 16 bits, so process id 70000 becomes 4464.
    auto identifier = static_cast<std::uint16_t>(getpid() & 0xffff);
    (void)icmp_protocol(); // logs when the protocol table lacks ICMP
    if (host == nullptr)
        return -1;
    // size + 8 must fit an IPv4 datagram, and a negative pause would be taken
    // as an unsigned count of about 71 minutes.
    if (size < 0 || size > diag::echo4_max_payload || interval_us < 0) {
        log_error_code(EINVAL);
        return -1;
    }

    // A later call may overwrite the returned storage, so the address is copied out below; the
    // length check makes that 4-byte copy fit.
    const hostent *entry = gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list[0] == nullptr) {
        std::fprintf(stderr, "unknown host %s\n", host);
        return -1;
    }
    sockaddr_in destination{};
    destination.sin_family = static_cast<sa_family_t>(entry->h_addrtype);
    destination.sin_port = 0;
    std::memcpy(&destination.sin_addr, entry->h_addr_list[0], sizeof destination.sin_addr);

    diag::probe_plan plan;
    plan.kind = diag::probe_kind::echo;
    std::memcpy(&plan.destination, &destination, sizeof destination);
    plan.payload_size = static_cast<std::size_t>(size);
    plan.wait_us = kAnswerWaitMs * 1000;
    plan.count = count;
    plan.identifier = identifier;
    plan.pause_us = interval_us;
    plan.pause_after_last = true;
    plan.find_source = false;

    ping_run run;
    // run is declared before the engine and so destroyed after it, which keeps the context pointer
    // valid for the engine's whole life.
    diag::probe_engine engine(diag::real_probe_sys(), plan, on_probe, nullptr, &run);
    int rc = engine.start();
    if (rc != 0) {
        // start gives a negated errno value, turned positive here for perror.
        errno = -rc;
        if (rc == -ENOMEM)
            log_error_code(ENOMEM);
        else
            std::perror(engine.has_socket() ? "Setsockopt error" : "socket error");
        return -1;
    }
    diag::run_blocking(engine);
    // A failed send was already printed by on_probe, which left -1 in run.result; only other
    // failures are reported here.
    if (engine.end() == diag::probe_end::failed && engine.send_error() == 0) {
        errno = engine.error();
        std::perror("socket recvfrom error");
        return -1;
    }
    return run.result;
}
