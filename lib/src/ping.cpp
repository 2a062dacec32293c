// kolm_ping: the library's IPv4 echo probe.
#include "diagnostics.h"

#include "diag/address_text.h"
#include "diag/echo.h"
#include "diag/echo_run.h"
#include "diag/resolve.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends IPv4 echo probes to one host and boils the run down to a single int. The host is resolved
// into a request, an echo run is opened on it, started and waited for, and its tally gives the
// return value. While the run goes on, a callback logs the answers and keeps no state of its own.
// Setup failures and a failed run return -1.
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
    // The code is logged negated beside its text: EINVAL, 22 on Linux, shows as "ERROR = -22 -->
    // Invalid argument".
    diag_log_as(LOG_ERR, kName, "libdiagnostics{%s, %d}:ERROR = %d --> %s\n", -error, std::strerror(error));
}

// Each answer is logged; the run counts and reports the rest.
void on_probe(void *, const diag::echo_note &note)
{
    if (note.status != diag::echo_status::reply && note.status != diag::echo_status::error)
        return;
    // A reply logs iRet=0 and an ICMP error logs its type, so a destination unreachable (type 3)
    // shows iRet=3 with its code beside it.
    int result = note.status == diag::echo_status::reply ? 0 : note.icmp_type;
    diag::address_text_buffer source, target;
    diag_log_as(LOG_INFO, kName, "libdiagnostics{%s, %d}:src=%s, dst=%s, icmp_code=%d iRet=%d\n",
                diag::address_text(note.answerer, source), diag::address_text(note.receiver, target),
                note.icmp_code, result);
}

// Lets unique_ptr close the run on every return path after a successful open.
struct run_closer {
    void operator()(diag::echo_run *run) const { diag::echo_run_close(run); }
};

} // namespace

extern "C" int kolm_ping(const char *host, int interval_us, int count, int size)
{
    (void)icmp_protocol(); // logs when the protocol table lacks ICMP
    if (host == nullptr)
        return -1;
    // size + 8 must fit an IPv4 datagram, and a negative pause would be taken
    // as an unsigned count of about 71 minutes.
    if (size < 0 || size > diag::echo4_max_payload || interval_us < 0) {
        log_error_code(EINVAL);
        return -1;
    }

    diag::echo_request request;
    if (diag::resolve_host(host, diag::family_rule::ipv4, request.destination) != 0) {
        std::fprintf(stderr, "unknown host %s\n", host);
        return -1;
    }
    request.count = count;
    request.payload_size = static_cast<std::size_t>(size);
    // The wait is in microseconds: 3000 ms becomes 3,000,000.
    request.wait_us = kAnswerWaitMs * 1000;
    request.pause_us = interval_us;
    request.find_source = false;

    std::unique_ptr<diag::echo_run, run_closer> run(diag::echo_run_open(request, on_probe, nullptr));
    if (!run) {
        log_error_code(ENOMEM);
        return -1;
    }
    int rc = diag::echo_run_start(run.get());
    if (rc != 0) {
        // Start returns a negated errno value, while perror reads errno, so the sign is flipped
        // first.
        errno = -rc;
        if (rc == -ENOMEM)
            log_error_code(ENOMEM);
        else
            std::perror(diag::echo_run_has_socket(run.get()) ? "Setsockopt error" : "socket error");
        return -1;
    }
    diag::echo_run_wait(run.get());
    const diag::echo_tally &tally = diag::echo_run_tally(run.get());
    if (tally.end == diag::echo_end::failed) {
        // Unlike the start code, this one is stored in errno without a sign change.
        errno = tally.error;
        std::perror("socket recvfrom error");
        return -1;
    }
    // No probe ended: nothing went wrong either.
    return tally.succ_count + tally.fail_count == 0 ? 0 : tally.result;
}
