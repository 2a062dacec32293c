// The probe engine: one run of echo probes (ICMP or ICMPv6), of UDP probes
// with a growing time to live / hop limit, answered by ICMP or ICMPv6, or of
// UDP echo requests (RFC 862, TR-143's Echo Plus) to one port. It
// owns the run's sockets, its schedule (send times, each probe's deadline,
// the pauses, the send budget) and every receive, and reports each probe as
// it happens.
//
// It never waits itself. A driver asks it for the descriptor to watch and the
// time of its next step, and calls on_readable() / on_time(): the blocking
// runner below for the library's synchronous routines, the daemon's loop for
// its methods. Every system call goes through a probe_sys table (but for
// the random bytes of the echo payload, which no test needs to choose).
//
// The schedule. One probe is out at a time; the next leaves when the current
// one has ended (answered or past its deadline), after the pause when one is
// set, and when the send budget allows (diag/send_budget.h: the plan's own
// rates and the shared budget, if given); a probe the budget holds back
// leaves at the time it allows, and its deadline counts from when it left.
// Echo: probes 1..count, sequence n for probe n, all with the run's
// identifier. UDP: hops first_hop..max_hop with `tries` probes each; a hop
// ends at its first answer, the run when the answer comes from the
// destination (or, past max_hop, with end hop_limit). A per-probe wait below
// 0 means no deadline: the tries of a hop then leave back to back, as fast
// as the budget allows, and the hop waits for an answer to any of them
// (one that comes before every try has left ends the hop: the rest stay).
// UDP echo: probes 1..count, each leaving at least `interval_us` after the
// one before it left, and never before that one has ended; a silent probe
// does not end the run.
//
// Identity. Every datagram read is checked against the probe that is out:
// an echo reply from the destination with our identifier and that probe's
// sequence, as long as the probe and with its payload (which carries 16
// random bytes drawn for the run, repeated, so that a host that saw one
// run cannot answer for the next), with a checksum that verifies (IPv4: the
// kernel checks it for ICMPv6 only); or an ICMP(v6) error quoting exactly
// that probe (for UDP: our destination, port 33434 and the probe's own
// source port, each probe leaving from a socket of its own that stays open
// until the run ends, so no two probes of a run share a port). UDP echo:
// every probe leaves from one socket, connect()ed to the destination (the
// kernel then passes only its datagrams, and reports an ICMP error for the
// flow, a closed port above all, on the socket); an answer is a datagram
// from the destination's address and port that carries back every byte
// of the probe but the server's own (server_bytes_at, server_bytes: Echo
// Plus's response fields). A probe's payload begins with its number
// (big-endian, 32 bits: Echo Plus's TestGenSN; its low bytes when the
// payload is shorter), the server's bytes leave as zeros, and every other
// byte carries the run's 16 random bytes, repeated. Anything else is
// skipped and counted.
//
// An ICMP error the UDP echo socket reports (ECONNREFUSED for a closed
// port, EHOSTUNREACH, ENETUNREACH, ...) ends the probe that is out, as
// answered but not by an echo (echo_reply false, error set), when it is
// read; the kernel gives such a report no stamp. One that comes while none
// is out is skipped. The kernel also hands a pending report to the next
// send on the socket, which then fails with it: a send that fails is tried
// once more at once, and only a second failure is the send's own.
//
// Time. An answer counts when it arrived by its probe's deadline, whenever
// it is read: a driver that wakes late (a loop held by another call) still
// gets it, with the round-trip time to its arrival; one that arrived later
// never counts. When a deadline comes, what is already queued is read first
// and judged by when it came. The arrival is the kernel's receive stamp
// (SO_TIMESTAMPNS, the one stamp this needs, in software, on every kind of
// socket and link; SO_TIMESTAMPING would add flags and a three-stamp record
// for the same software stamp). The stamp is on the wall clock, and the
// table moves it onto the monotonic one at the read (probe_sys.h): the
// schedule stays on one clock, and only a step of the wall clock between an
// arrival and its read can skew a time. (Send times on the wall clock would
// take in every step during the whole wait; a router without a battery-
// backed clock steps its wall clock by years when it first reaches a time
// server.) A stamp
// that cannot be right (after the read, or before the probe left) gives way
// to the time of the read, as does a missing one (an emulator, the first
// datagrams after stamps were switched on for the host): round-trip times
// are never negative and never more than the read.
//
// The source address (source()) is the kernel's route choice for the
// destination, read with getsockname from a UDP socket connected to it
// (no datagram is sent); family 0 when there is no route.
#pragma once

#include "diag/probe_sys.h"
#include "diag/send_budget.h"
#include "diag/unique.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

namespace diag {

constexpr std::uint16_t kTraceProbePort = 33434;
// The largest UDP payload of an IPv6 datagram without a jumbogram option
// (IPv4 carries 20 bytes less; the kernel refuses what does not fit).
constexpr std::size_t kUdpEchoMaxPayload = 65535 - 8;
// The bytes of a UDP echo probe's payload that carry its number.
constexpr std::size_t kUdpEchoNumberSize = 4;

enum class probe_kind { echo, udp, udp_echo };

struct probe_plan {
    probe_kind kind = probe_kind::echo;
    sockaddr_storage destination{}; // AF_INET or AF_INET6; its port: udp_echo's only
    std::size_t payload_size = 0;   // echo: bytes after the 8-byte header; udp, udp_echo: the
                                    // whole payload (udp at most 65536: the kernel refuses what
                                    // does not fit; udp_echo 1 to kUdpEchoMaxPayload)
    std::int64_t wait_us = 3000000; // per probe, from its send; < 0: no deadline
    char interface[16] = {};        // SO_BINDTODEVICE of the sending sockets when not empty
    bool find_source = true;        // look up source() at start (a socket and a connect)
    int traffic_class = 0;          // IP_TOS / IPV6_TCLASS of the sending sockets (DSCP << 2)

    // echo, udp_echo
    int count = 0;
    std::uint16_t identifier = 0;
    std::int64_t pause_us = 0;      // after each probe that ended, before the next
    bool pause_after_last = false;  // also after the last one, before the run ends

    // udp_echo
    std::int64_t interval_us = 0;   // from one probe's send to the next, at least
    // The span of the payload the server writes into its answer (Echo
    // Plus's response fields): sent as zeros, never compared. After the
    // probe's number, within the payload; 0 bytes: the answer is the probe.
    std::size_t server_bytes_at = 0;
    std::size_t server_bytes = 0;

    // udp
    int first_hop = 1;
    int max_hop = 30;
    int tries = 3;
    // Every try of every hop leaves, answered or not (a hop no longer ends
    // at its first answer; the run ends after the destination's hop). Only
    // with a deadline.
    bool every_try = false;

    // The send budget: this run's own bound (<= 0: none in that unit), and
    // one it shares with other runs (the daemon's; nullptr: none), which
    // must outlive the run.
    std::int64_t packets_per_second = kRunPacketsPerSecond;
    std::int64_t bytes_per_second = kRunBytesPerSecond;
    send_budget *shared_budget = nullptr;
};

enum class probe_event {
    sent,        // the probe left
    answered,    // its answer came: answerer, type, code, rtt_us
    timed_out,   // its deadline passed without an answer
    send_failed, // the send (or the probe's socket) failed: error
};

struct probe_report {
    probe_event event = probe_event::sent;
    int number = 0;    // 1-based within the run
    int hop = 0;       // udp: the time to live / hop limit; echo: 0
    int try_index = 0; // udp: 1-based within the hop; echo: 1
    int error = 0;     // send_failed: errno (ENETUNREACH, EHOSTUNREACH, ...); udp_echo
                       // answered by an ICMP error: the errno the socket reported it with
    sockaddr_storage answerer{};   // udp_echo: the destination; family 0 for an ICMP error but a closed port's
    sockaddr_storage receiver{};   // IPv4 answers: the destination in their header
    std::span<const unsigned char> message; // answered: the datagram as read (udp_echo: the UDP
                                            // payload; empty for an ICMP error), valid during the call
    std::uint8_t icmp_type = 0;    // udp_echo: set for a closed port only (ECONNREFUSED)
    std::uint8_t icmp_code = 0;
    bool echo_reply = false;       // answered by an echo reply rather than an error
    bool from_destination = false; // answered by the destination itself
    std::int64_t rtt_us = 0;       // answered: from the send to the answer's arrival
};

enum class probe_next { go_on, stop };

// Called for every report, from within on_readable()/on_time(); stop ends
// the run at once (after a send failure the run also ends, whatever it says).
using probe_report_fn = probe_next (*)(void *context, const probe_report &report);
// Asked before every send and at every step: true ends the run at once.
using probe_stop_fn = bool (*)(void *context);

enum class probe_end {
    running,
    finished,  // every probe done; udp: the destination answered
    hop_limit, // udp: max_hop passed without an answer from the destination
    stopped,   // the stop predicate, a report, or stop()
    failed,    // a send failed (send_error()) or set-up failed (start's code)
};

class probe_engine {
public:
    probe_engine(const probe_sys &sys, const probe_plan &plan,
                                   probe_report_fn report, probe_stop_fn stop, void *context);
    ~probe_engine();
    probe_engine(const probe_engine &) = delete;
    probe_engine &operator=(const probe_engine &) = delete;

    // Opens the receiving socket, looks up the source address and makes the
    // buffers; sends nothing (the first probe is due at once). A run of no
    // probes ends here, finished, without a socket. 0, or a negated errno
    // (the run has then ended as failed). EINVAL for a plan out of bounds
    // (family, sizes, counts).
    int start();
    // The descriptor to watch for readability; -1 once the run has ended.
    int receive_fd() const;
    // Monotonic µs of the next step (a deadline, a pause's end, a probe due
    // now); -1 when only a datagram can move the run, or it has ended.
    std::int64_t next_wake_us() const;

    // Reads what is queued without waiting, up to an answer or 64 datagrams
    // (a driver whose descriptor is still readable calls again; past the
    // deadline of the probe that is out, up to the first datagram that
    // arrived after it), then does what is due.
    void on_readable();
    // Does what is due (after reading what is queued).
    void on_time();
    // Ends the run now (end stopped), unless it has ended.
    void stop();

    bool ended() const { return end_ != probe_end::running; }
    probe_end end() const { return end_; }
    // The errno of the failed send that ended the run, else 0.
    int send_error() const { return send_error_; }
    // The errno that ended the run as failed (a send, a receive, the wait), else 0.
    int error() const { return error_; }
    // Ends the run as failed with this errno (a driver whose wait failed).
    void fail(int error);
    const probe_sys &sys() const { return sys_; }
    bool has_stop_predicate() const { return stop_ != nullptr; }
    // The errno SO_BINDTODEVICE gave, 0 when it worked or was not asked for.
    int interface_error() const { return interface_error_; }
    const sockaddr_storage &source() const { return source_; }
    // Datagrams read that answered no probe that was out.
    unsigned long skipped() const { return skipped_; }
    // Probes sent so far.
    int sent() const { return sent_; }
    // The receiving socket exists (after start: a failure came later than socket()).
    bool has_socket() const { return receive_fd_ >= 0; }

private:
    struct probe_slot {
        int fd;            // udp: the probe's own socket; echo: -1
        std::uint16_t port; // udp: its source port, network order
        std::int64_t sent_us;
    };

    static constexpr std::int64_t kNoBooking = -1;

    bool is_udp() const { return plan_.kind == probe_kind::udp; }
    bool is_udp_echo() const { return plan_.kind == probe_kind::udp_echo; }
    bool is_v6() const { return plan_.destination.ss_family == AF_INET6; }
    bool bursts() const { return is_udp() && plan_.wait_us < 0; }
    int total_probes() const;
    probe_slot &slot(int index);
    const probe_slot &slot(int index) const;
    int check_plan() const;
    int open_receiver();
    void bind_interface(int fd);
    int set_traffic_class(int fd);
    void look_up_source();
    void source_of_socket(int fd);
    int make_payload();
    std::size_t datagram_size() const;
    std::int64_t deadline_of(int index) const { return slot(index).sent_us + plan_.wait_us; }
    void read_queued();
    bool take(std::span<const unsigned char> datagram, const sockaddr_storage &from, std::int64_t arrived,
              std::int64_t read_at);
    int match(std::span<const unsigned char> datagram, const sockaddr_storage &from,
              probe_report &out) const;
    int match_echo(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                   probe_report &out) const;
    int match_udp(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                  probe_report &out) const;
    int match_udp_echo(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                       probe_report &out) const;
    int open_udp_echo_socket();
    void build_udp_echo_probe(int index);
    bool send_udp_echo(int index);
    bool take_socket_error(int error, std::int64_t read_at);
    int out_index_for_port(std::uint16_t port) const;
    void advance();
    bool cleared_to_send(std::int64_t now);
    bool send_next();
    bool send_echo(int index);
    long send_retrying(int fd, const sockaddr_storage &to);
    bool send_udp(int index);
    int open_probe_socket(int hop);
    void probe_over(std::int64_t at, bool answered, bool from_destination);
    void position(int index, probe_report &r) const;
    void report(const probe_report &r);
    void send_failed(int index, int error);
    void finish(probe_end end);

    const probe_sys &sys_;
    probe_plan plan_;
    probe_report_fn report_;
    probe_stop_fn stop_;
    void *context_;

    probe_end end_ = probe_end::running;
    int send_error_ = 0;
    int error_ = 0;
    int interface_error_ = 0;
    sockaddr_storage source_{};
    unsigned long skipped_ = 0;
    bool started_ = false;

    int receive_fd_ = -1;
    unique_malloc<unsigned char[]> send_buffer_;
    std::size_t send_size_ = 0;
    unique_malloc<unsigned char[]> room_;
    std::size_t room_size_ = 0;
    unique_malloc<probe_slot[]> slots_;
    int slot_count_ = 0;

    int sent_ = 0;              // probes sent
    int next_ = 0;              // index of the next probe to send
    int out_first_ = 0;         // while out_: the first probe still waiting (udp bursts)
    int burst_end_ = 0;         // udp bursts: the index after the hop's last try
    bool out_ = false;          // probes are out, waiting for an answer
    bool destination_answered_ = false; // every_try: the destination's hop is under way
    std::int64_t due_us_ = 0;   // while none is out: when the next step is due
    send_budget budget_;        // the run's own
    std::int64_t booked_us_ = kNoBooking; // the next probe's slot in the budgets, once booked
};

// Runs a started engine to its end on the calling thread, waiting through
// its table's wait_readable; with a stop predicate it asks it at least once
// a second while it waits. Returns the run's end.
probe_end run_blocking(probe_engine &engine);

} // namespace diag
