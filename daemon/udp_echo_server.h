// The UDP echo server of TR-181's UDPEchoConfig: RFC 862 echo, and TR-143's
// Echo Plus when enabled, answered from one socket on the daemon's loop.
//
// The socket is dual-stack (AF_INET6 with IPV6_V6ONLY off: IPv4 senders
// arrive as mapped addresses); a kernel without IPv6 gets an AF_INET socket
// instead. Each answer leaves from the address the request was sent to
// (IP_PKTINFO / IPV6_PKTINFO), as a router has many and a client takes
// answers only from the one it asked. TestRespRecvTimeStamp is the kernel's
// receive stamp (SO_TIMESTAMPNS, else SO_TIMESTAMP), not the moment the loop
// came round to it.
//
// udp_echo_core holds every decision and count and touches no socket, so it
// is tested with a fake clock and made-up datagrams; udp_echo_server adds
// the socket, the loop and the settings file.
#pragma once

#include "udp_echo_rate.h"
#include "udp_echo_settings.h"

#include "diag/unique.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/socket.h>

extern "C" {
#include <libubox/uloop.h>
}

namespace diag {

// A flood is read and dropped at most this many datagrams per wake, so the
// bus and the probes get their turn in between.
constexpr int kUdpEchoReadsPerWake = 64;
// A server enabled in the file whose socket cannot be opened at start (its
// device not there yet, its port still held) tries again this often.
constexpr int kUdpEchoRetryMs = 10 * 1000;
// The model counts bytes with the UDP header.
constexpr uint32_t kUdpHeaderSize = 8;

struct udp_echo_statistics {
    uint64_t packets_received;   // valid requests: from an allowed source
    uint64_t packets_responded;
    uint64_t bytes_received;     // payload and UDP header
    uint64_t bytes_responded;
    bool received_any;
    int64_t first_received_us;   // wall clock, µs since 1970: the requests' arrival
    int64_t last_received_us;
    uint32_t echo_plus_answers;  // Echo Plus answers sent: the last TestRespSN
    uint32_t reply_failures;     // valid requests left unanswered: TestRespReplyFailureCount
};

struct udp_echo_clock {
    int64_t (*monotonic_us)(); // the rate bound's
    int64_t (*realtime_us)();  // TestRespReplyTimeStamp's, and arrival when the kernel gave no stamp
};

const udp_echo_clock &udp_echo_system_clock();

// One request as it arrived.
struct udp_echo_datagram {
    sockaddr_storage from;
    bool to_group;              // sent to a broadcast or multicast address
    int64_t arrival_us;         // wall clock
    std::span<uint8_t> payload; // the answer is built in place
};

enum class udp_echo_verdict {
    ignore, // not a valid request: neither counted nor answered
    drop,   // valid but over the bound: counted as received and as a failure
    answer, // the payload now holds the answer
};

struct udp_echo_decision {
    udp_echo_verdict verdict;
    bool echo_plus; // the answer carries the Echo Plus header
};

class udp_echo_core {
public:
    explicit udp_echo_core(const udp_echo_clock &clock);

    // Takes new settings; enabled from disabled, every count and time
    // starts again (the model's rule) and the bound with full buckets.
    void configure(const udp_echo_settings &settings, const udp_echo_source &source);

    // Decides on one request and counts it as received when it is valid;
    // for an Echo Plus answer fills the header's server fields.
    udp_echo_decision receive(udp_echo_datagram &datagram);

    // The answer went out (ok) or the socket refused it.
    void sent(const udp_echo_decision &decision, std::size_t payload_size, bool ok);

    const udp_echo_statistics &statistics() const { return statistics_; }

private:
    bool valid_request(const udp_echo_datagram &datagram) const;
    void count_received(const udp_echo_datagram &datagram);

    const udp_echo_clock &clock_;
    udp_echo_settings settings_;
    udp_echo_source source_{};
    udp_echo_bucket bucket_;
    udp_echo_statistics statistics_{};
};

class udp_echo_server {
public:
    explicit udp_echo_server(const udp_echo_clock &clock = udp_echo_system_clock());
    ~udp_echo_server();
    udp_echo_server(const udp_echo_server &) = delete;
    udp_echo_server &operator=(const udp_echo_server &) = delete;

    // The settings in the file (none, or one that does not read: off), and
    // the socket if they enable the server; if it cannot be opened now, the
    // reason is logged and it is tried again every kUdpEchoRetryMs.
    void start(const char *config_path);

    // Applies new settings and, with a config_path, keeps them there. The
    // new socket is opened and the file written before anything changes, so
    // a failure of either leaves the server as it was: 0, or a negated errno
    // value of the socket step that failed, -EIO when the file was not
    // written (each logged with its reason).
    int set(const udp_echo_settings &next, const char *config_path);

    const udp_echo_settings &settings() const { return settings_; }
    const udp_echo_statistics &statistics() const { return core_.statistics(); }
    bool listening() const { return static_cast<bool>(fd_); }
    // Whether the socket gives the kernel's receive stamps (every Linux
    // does; an emulator may not): without, an arrival is when it was read.
    bool kernel_stamps() const { return listening() && stamped_; }

    // Closes the socket, forgets the settings (off) and the counts.
    void stop();

private:
    struct fd_watch {
        uloop_fd fd;
        udp_echo_server *owner;
    };
    struct timer_watch {
        uloop_timeout timer;
        udp_echo_server *owner;
    };
    static void on_readable(uloop_fd *fd, unsigned int events);
    static void on_retry(uloop_timeout *timer);

    void watch();
    void unwatch();
    void commit(const udp_echo_settings &next, const udp_echo_source &source, unique_fd fresh, bool reopened);
    void reopen_old();
    void read_some();
    bool read_one();

    udp_echo_core core_;
    udp_echo_settings settings_;
    unique_fd fd_;
    fd_watch watch_{};
    timer_watch retry_{};
    bool watched_ = false;
    bool stamped_ = false;
    // One datagram of the largest size a UDP payload can have, answered in place.
    uint8_t buffer_[65536];
};

// The daemon's one server, served on its loop.
udp_echo_server &udp_echo_daemon_server();

// Reads the settings file (udp_echo_config_path()) and opens the socket if
// they enable the server. main() calls it once, after the bus objects are
// registered.
void udp_echo_server_start();

} // namespace diag
