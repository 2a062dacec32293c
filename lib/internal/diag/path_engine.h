// The path engine: a path monitor's probes, many in flight at once. Every
// cycle sends one probe per time to live / hop limit, 1 up to the end of the
// path, without waiting for the answers; cycles start Interval apart and
// overlap when the wait for an answer is longer than that. Each probe ends
// on its own, answered or at its own deadline, and each cycle is over once
// all its probes have ended. Cycles are over in order: a cycle's probes are
// reported together when it is over, hop by hop, then the cycle itself, so
// a caller's tally after cycle k holds exactly cycles 1..k.
//
// The end of the path is the lowest hop the destination answered from (or,
// short of it, a node that said the destination is unreachable). The first
// cycle goes up to max_hop unless that end is known by then; every later
// one up to that end, or max_hop while none is known. Answers from the
// destination to probes beyond its own hop still come in (the first
// cycle's); they are reported like any other, with their hop, and the
// caller leaves out what lies beyond path_end().
//
// Identity. Echo probes (ICMP / ICMPv6) carry the run's identifier (drawn
// at random, unused by the other path engines of the process) and a
// sequence that encodes the cycle and the hop: ((cycle - 1) << 6) |
// (hop - 1), unique over a whole run (1000 cycles × 64 hops fit 16 bits),
// and the payload of the probe engine's kind (16 random bytes for the run,
// repeated; checked on a reply, with the IPv4 checksum). UDP probes leave
// from one socket of the run (its source port tells our run's answers from
// every other's) to a destination port of their own, 33434 + the probe's
// slot: the quoted port names the probe. A slot is a place in a ring of
// cycles_in_flight() × max_hop probes; a cycle needs its block of the ring
// again only cycles_in_flight() cycles later, when every probe of the
// earlier cycle has normally long ended (one still waiting then is ended as
// timed out: its slot is needed). An answer is counted only for the probe
// it names and only if it arrived by that probe's deadline (the kernel's
// receive stamp, as for the probe engine: diag/probe_engine.h).
//
// Like the probe engine it never waits: a driver watches receive_fd(),
// wakes it at next_wake_us() and calls on_readable() / on_time(). Every
// system call goes through the probe_sys table; probes leave within the
// plan's send budget and the shared one.
#pragma once

#include "diag/probe_engine.h"
#include "diag/probe_sys.h"
#include "diag/send_budget.h"
#include "diag/shared_entry.h"
#include "diag/unique.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

namespace diag {

constexpr int kPathMaxHops = 64;
constexpr int kPathMaxCycles = 1000;
// The ring's depth in cycles: with a wait of up to 64 intervals every probe
// ends at its own deadline.
constexpr int kPathMaxCyclesInFlight = 64;
constexpr std::uint16_t kPathFirstPort = 33434;

struct path_plan {
    probe_kind kind = probe_kind::echo;
    sockaddr_storage destination{}; // AF_INET or AF_INET6
    std::size_t payload_size = 56;  // echo: after the 8-byte header; udp: the whole payload
    std::int64_t wait_us = 3000000; // per probe, from its send (> 0)
    std::int64_t interval_us = 1000000; // from one cycle's start to the next's (> 0)
    int cycles = 10;                // 1..kPathMaxCycles
    int max_hop = 30;               // 1..kPathMaxHops
    char interface[16] = {};        // SO_BINDTODEVICE of the sending sockets when not empty
    bool find_source = true;        // look up source() at start
    int traffic_class = 0;          // IP_TOS / IPV6_TCLASS (DSCP << 2)
    std::int64_t packets_per_second = kRunPacketsPerSecond;
    std::int64_t bytes_per_second = kRunBytesPerSecond;
    send_budget *shared_budget = nullptr; // must outlive the run
};

enum class path_event {
    answered,    // reported when the probe's cycle is over
    timed_out,   // the same
    cycle_over,  // every probe of the cycle has ended; cycles end in order
    send_failed, // the run ends with it
};

struct path_report {
    path_event event = path_event::answered;
    int cycle = 0;     // 1-based
    int hop = 0;       // the probe's time to live; cycle_over: 0
    int error = 0;     // send_failed: errno
    sockaddr_storage answerer{};
    std::uint8_t icmp_type = 0;
    std::uint8_t icmp_code = 0;
    bool from_destination = false; // answered by the destination itself
    bool unreachable = false;      // a node before the destination says it cannot be reached
    std::int64_t rtt_us = 0;
};

// Called for every report from within on_readable()/on_time(); it may not
// destroy the engine (stop() is fine).
using path_report_fn = void (*)(void *context, const path_report &report);

enum class path_end {
    running,
    finished, // every cycle over
    stopped,  // stop()
    failed,   // a send failed (send_error()) or set-up failed (start's code)
};

class path_engine {
public:
    path_engine(const probe_sys &sys, const path_plan &plan, path_report_fn report, void *context);
    ~path_engine();
    path_engine(const path_engine &) = delete;
    path_engine &operator=(const path_engine &) = delete;

    // Opens the sockets, looks up the source and draws the identifier;
    // sends nothing (the first cycle is due at once). 0, or a negated errno
    // (the run has then ended as failed); EINVAL for a plan out of bounds.
    int start();
    int receive_fd() const;
    // Monotonic µs of the next step (a deadline, a probe or cycle due);
    // -1 when only a datagram can move the run, or it has ended.
    std::int64_t next_wake_us() const;
    void on_readable();
    void on_time();
    // Ends the run now (stopped); cycles not over yet are not reported.
    void stop();
    void fail(int error);

    bool ended() const { return end_ != path_end::running; }
    path_end end() const { return end_; }
    int send_error() const { return send_error_; }
    int error() const { return error_; }
    const probe_sys &sys() const { return sys_; }
    const sockaddr_storage &source() const { return source_; }
    int interface_error() const { return interface_error_; }
    std::uint16_t identifier() const { return identifier_; }
    // The hop of the path's end, 0 while it is unknown.
    int path_end_hop() const { return end_hop_; }
    int cycles_in_flight() const { return ring_cycles_; }
    // Probes sent; answers read that named no probe of ours still waiting
    // (other traffic, or too late); answers that came after their deadline.
    long sent() const { return sent_; }
    unsigned long skipped() const { return skipped_; }
    unsigned long late() const { return late_; }

private:
    enum class slot_state : std::uint8_t { idle, waiting, answered, timed_out };
    // A probe's outcome waits in its slot until its cycle is over: the
    // reports of a cycle come together, in the order of the cycles.
    struct probe_slot {
        std::int64_t sent_us;
        int cycle;
        std::int32_t rtt_us;      // answered (the wait is at most a minute)
        slot_state state;
        std::uint8_t icmp_type;
        std::uint8_t icmp_code;
        bool from_destination;
        bool unreachable;
        sa_family_t family;       // of the answerer
        unsigned char answerer[16];
    };
    struct cycle_block {
        int cycle;       // 0: unused
        int next_hop;    // the next hop to send, while sending
        int waiting;     // probes out
        bool sending;    // hops are still to leave
    };
    struct match_result {
        int cycle = 0;
        int hop = 0;
        path_report report;
    };

    static constexpr std::int64_t kNoBooking = -1;

    static std::uint16_t draw_identifier();
    bool is_udp() const { return plan_.kind == probe_kind::udp; }
    bool is_v6() const { return plan_.destination.ss_family == AF_INET6; }
    int check_plan() const;
    int open_sockets();
    int open_sender();
    void bind_interface(int fd);
    int set_traffic_class(int fd);
    void look_up_source();
    int make_payload();
    std::size_t datagram_size() const;
    int slot_index(int cycle, int hop) const;
    probe_slot &slot(int cycle, int hop) { return slots_[slot_index(cycle, hop)]; }
    cycle_block &block(int cycle) { return blocks_[(cycle - 1) % ring_cycles_]; }
    const cycle_block &block(int cycle) const { return blocks_[(cycle - 1) % ring_cycles_]; }
    int hop_limit() const;
    std::int64_t oldest_deadline() const;

    void read_queued();
    void take(std::span<const unsigned char> datagram, const sockaddr_storage &from, std::int64_t arrived,
              std::int64_t read_at);
    bool match(std::span<const unsigned char> datagram, const sockaddr_storage &from, match_result &out);
    bool match_echo4(std::span<const unsigned char> datagram, match_result &out);
    bool match_echo6(std::span<const unsigned char> datagram, const sockaddr_storage &from, match_result &out);
    bool match_udp(std::span<const unsigned char> datagram, const sockaddr_storage &from, match_result &out);
    bool name_echo(std::uint16_t identifier, std::uint16_t sequence, match_result &out) const;
    bool name_port(std::uint16_t source_port, std::uint16_t destination_port, match_result &out) const;

    void advance();
    void expire(std::int64_t until, bool inclusive);
    void probe_ended(int cycle, int hop, slot_state how);
    void settle_cycles();
    void report_cycle(int cycle);
    bool begin_cycle(std::int64_t now);
    bool cleared_to_send(std::int64_t now);
    bool send_probe(int cycle, int hop);
    void send_failed(int cycle, int hop, int error);
    void report(const path_report &r);
    void finish(path_end end);

    const probe_sys &sys_;
    path_plan plan_;
    path_report_fn report_;
    void *context_;

    path_end end_ = path_end::running;
    bool started_ = false;
    int send_error_ = 0;
    int error_ = 0;
    int interface_error_ = 0;
    sockaddr_storage source_{};
    std::uint16_t identifier_ = 0;
    std::uint16_t source_port_ = 0; // udp: the sending socket's, network order

    int receive_fd_ = -1;
    int send_fd_ = -1; // echo: the receiving socket itself
    unique_malloc<unsigned char[]> request_;  // echo: header and payload; udp: the payload
    std::size_t request_size_ = 0;
    unique_malloc<unsigned char[]> room_;
    std::size_t room_size_ = 0;
    unique_malloc<probe_slot[]> slots_;
    unique_malloc<cycle_block[]> blocks_;
    int ring_cycles_ = 0;

    int sending_cycle_ = 0;    // the cycle whose hops leave now (0: none yet)
    int oldest_cycle_ = 1;     // the first cycle not over
    std::int64_t next_cycle_us_ = 0;
    int end_hop_ = 0;
    int current_ttl_ = -1;     // what the sending socket is set to
    long sent_ = 0;
    unsigned long skipped_ = 0;
    unsigned long late_ = 0;
    send_budget budget_;
    std::int64_t booked_us_ = kNoBooking;
    path_engine *next_open_ = nullptr; // the process's engines, for their identifiers
};

// ---- By handle, for the daemon's loop ---------------------------------------

// An engine of the kernel's calls; nullptr when memory runs out.
DIAG_SHARED_ENTRY path_engine *path_open(const path_plan &plan, path_report_fn report, void *context);
DIAG_SHARED_ENTRY void path_close(path_engine *engine);
// 0, or a negated errno (the run has then ended as failed).
DIAG_SHARED_ENTRY int path_start(path_engine *engine);
DIAG_SHARED_ENTRY void path_stop(path_engine *engine);
DIAG_SHARED_ENTRY path_end path_end_of(const path_engine *engine);
DIAG_SHARED_ENTRY bool path_ended(const path_engine *engine);
// The errno of the failed send or set-up that ended the run, else 0.
DIAG_SHARED_ENTRY int path_error(const path_engine *engine);
DIAG_SHARED_ENTRY int path_send_error(const path_engine *engine);
DIAG_SHARED_ENTRY int path_interface_error(const path_engine *engine);
DIAG_SHARED_ENTRY sockaddr_storage path_source(const path_engine *engine);
// The hop of the path's end, 0 while it is unknown.
DIAG_SHARED_ENTRY int path_end_hop(const path_engine *engine);
DIAG_SHARED_ENTRY int path_receive_fd(const path_engine *engine);
DIAG_SHARED_ENTRY std::int64_t path_next_wake_us(const path_engine *engine);
DIAG_SHARED_ENTRY std::int64_t path_now_us(const path_engine *engine);
DIAG_SHARED_ENTRY void path_on_readable(path_engine *engine);
DIAG_SHARED_ENTRY void path_on_time(path_engine *engine);

} // namespace diag
