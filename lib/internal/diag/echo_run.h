// One run of echo probes as kolm_ping, kolm_ping6 and the daemon's "ping"
// all make it: the plan from a request, a tally of what the probes gave, and
// a sink that hears of each probe as it ends. The run owns its engine; its
// layout stays inside the library, so a program reaches it only through the
// handle and the functions below.
//
// The rule for silence: with stop_at_silence (the routines' and "ping"'s
// rule) a probe without an answer ends the run; without it every probe is
// sent and a silent one counts as failed. A failed send always ends the run.
//
// Each open run has an identifier of its own, random and unused by every
// other open run of the process, so that neither a later run nor another
// run at the same time takes these answers for its own, and an outsider
// cannot guess the next one.
#pragma once

#include "diag/shared_entry.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

namespace diag {

class probe_engine;
class send_budget;

// Response times of the answered probes, in microseconds.
struct echo_times {
    std::uint32_t answered;
    std::uint32_t min_us;
    std::uint32_t max_us;
    std::uint64_t sum_us;
};

DIAG_SHARED_ENTRY void echo_times_add(echo_times &times, std::uint32_t elapsed_us);

struct echo_request {
    sockaddr_storage destination{}; // AF_INET or AF_INET6
    int count = 0;
    std::size_t payload_size = 0;   // bytes after the 8-byte echo header
    std::int64_t wait_us = 3000000; // for each answer, from its probe's send
    std::int64_t pause_us = 0;      // after each probe that ended
    bool pause_after_last = true;
    bool stop_at_silence = true;
    bool find_source = true;        // look up the source address at start
    char interface[16] = {};        // SO_BINDTODEVICE when not empty
    int traffic_class = 0;          // IP_TOS / IPV6_TCLASS byte (DSCP << 2)
    send_budget *shared_budget = nullptr; // the process's, beyond the run's own
};

enum class echo_status { reply, error, no_reply, send_failed };

// One probe as it ended.
struct echo_note {
    int number;                // 1-based
    echo_status status;
    sockaddr_storage answerer; // reply and error only
    sockaddr_storage receiver; // IPv4 answers: the destination in their header
    std::uint8_t icmp_type;
    std::uint8_t icmp_code;
    std::int64_t rtt_us;       // reply and error
    int error;                 // send_failed: errno
    std::span<const unsigned char> message; // the answer as read, valid during the call
};

enum class echo_end {
    running,
    probed,      // probes went out (or ended early: silence, a stop)
    no_probe,    // the request asked for none
    send_failed, // a send failed (tally.send_error)
    failed,      // set-up or a receive failed (tally.error)
};

struct echo_tally {
    int succ_count;
    int fail_count;
    int result;      // -1 until an answer; then 0 for a reply or the answer's ICMP type;
                     // -1 again after silence or a failed send
    echo_end end;
    echo_times times;
    int send_error;  // errno of the send that ended the run
    int error;       // errno that ended the run as failed
    int sent;        // probes that left
    std::uint16_t identifier;
    sockaddr_storage source; // where the probes left from (family 0: none left, or no route)
};

using echo_sink = void (*)(void *context, const echo_note &note);

// The budget every run of a process that runs several at once shares (the
// daemon's): the whole process's rate, beyond each run's own.
DIAG_SHARED_ENTRY send_budget *process_send_budget();

struct echo_run;

// A run for request; nullptr when memory runs out. sink may be null.
DIAG_SHARED_ENTRY echo_run *echo_run_open(const echo_request &request, echo_sink sink, void *context);
DIAG_SHARED_ENTRY void echo_run_close(echo_run *run);
// Opens the sockets; 0, or a negated errno (the run has then ended failed).
DIAG_SHARED_ENTRY int echo_run_start(echo_run *run);
// After a failed start: whether the raw socket itself had been opened.
DIAG_SHARED_ENTRY bool echo_run_has_socket(const echo_run *run);
// Runs a started run to its end on the calling thread.
DIAG_SHARED_ENTRY void echo_run_wait(echo_run *run);
// Ends the run now; the probe that is out is not counted.
DIAG_SHARED_ENTRY void echo_run_stop(echo_run *run);
DIAG_SHARED_ENTRY const echo_tally &echo_run_tally(const echo_run *run);
// The engine, for a driver on an event loop (diag/engine_steps.h).
DIAG_SHARED_ENTRY probe_engine *echo_run_engine(echo_run *run);

} // namespace diag
