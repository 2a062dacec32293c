// A scripted kernel behind the probe engine's system-call table: virtual
// time, descriptors that are only numbers, every send recorded, and answers
// queued on the raw sockets (or on one datagram socket) to arrive at a given
// time, each stamped with its arrival as the kernel stamps it. A responder
// called on each send plays the network.
#pragma once

#include "diag/probe_sys.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <netinet/in.h>
#include <vector>

namespace fake {

using bytes = std::vector<unsigned char>;

// A colon in the text selects IPv6, and anything else is parsed as IPv4. The text has to be a
// numeric address, since no name lookup takes place. The port is taken in host order and stored in
// network order.
inline sockaddr_storage address(const char *text, std::uint16_t port = 0)
{
    sockaddr_storage s{};
    if (std::strchr(text, ':')) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(s);
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6.sin6_addr);
        in6.sin6_port = htons(port);
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(s);
        in.sin_family = AF_INET;
        inet_pton(AF_INET, text, &in.sin_addr);
        in.sin_port = htons(port);
    }
    return s;
}

// A family other than the two handled here gives an empty string, because the buffer starts
// zeroed.
inline std::string text_of(const sockaddr_storage &s)
{
    char out[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(s).sin_addr, out, sizeof out);
    else if (s.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(s).sin6_addr, out, sizeof out);
    return out;
}

struct socket_state {
    int domain = 0;
    int type = 0;
    std::int64_t opened_us = 0;
    int hops = 64;           // IP_TTL / IPV6_UNICAST_HOPS
    std::uint16_t port = 0;  // network order, set at the first send of a datagram socket
    std::string device;
    bool connected = false;
    sockaddr_storage peer{}; // what it is connected to
    int traffic_class = 0;   // IP_TOS / IPV6_TCLASS
};

// A snapshot taken at the moment of the send: hops and port are copied from the socket, so a later
// change of the hop limit does not alter datagrams already recorded.
struct sent_datagram {
    int fd;
    bytes data;
    sockaddr_storage to;
    int hops;
    // Stays 0 for a socket that is not SOCK_DGRAM; error_quoting relies on this to tell a UDP
    // probe from an ICMP one.
    std::uint16_t port; // network order
    std::int64_t at_us;
    int domain;
};

struct arriving {
    std::int64_t at_us;
    bytes data;
    sockaddr_storage from;
    int domain;            // raw socket family it reaches
    std::int64_t stamp_us; // the arrival the kernel reports: at_us, or -1 for none
    std::vector<int> read_by; // the raw sockets that have read it
    int to_fd = -1;        // a datagram socket's alone (raw sockets never see it)
    int error = 0;         // to_fd: an ICMP error reported on the socket, as this errno
};

class network {
public:
    std::int64_t now_us = 5'000'000;
    std::vector<sent_datagram> sends;
    std::vector<arriving> queue;
    std::map<int, socket_state> sockets;
    int opened = 0;
    int closed = 0;
    // errno for the send with this 1-based number (0: none fails), for
    // that many tries of it (-1: every one).
    int fail_send_number = 0;
    int fail_send_errno = 0;
    int fail_send_tries = -1;
    int fail_bind_device_errno = 0;
    // Setting its family to 0 makes do_connect fail with ENETUNREACH, which plays a host without a
    // route.
    sockaddr_storage local = address("198.51.100.1");
    std::function<void(network &, const sent_datagram &)> responder;

    // The entries are positional: their order has to follow the members of diag::probe_sys.
    diag::probe_sys sys()
    {
        return {this,         do_socket,  do_setsockopt, do_connect, do_getsockname, do_sendto,
                do_recvfrom,  do_close,   do_now,        do_wait};
    }

    // Every raw socket of the family open at at_us gets a copy, as on a host.
    void arrive(std::int64_t at_us, bytes data, const sockaddr_storage &from)
    {
        queue.push_back({at_us, std::move(data), from, from.ss_family, at_us, {}});
    }
    // The same with the stamp the kernel gives (-1: none; another time: as
    // after a step of the wall clock).
    void arrive_stamped(std::int64_t at_us, std::int64_t stamp_us, bytes data, const sockaddr_storage &from)
    {
        queue.push_back({at_us, std::move(data), from, from.ss_family, stamp_us, {}});
    }

    // A datagram for the datagram socket fd alone, as UDP delivers it.
    void deliver(std::int64_t at_us, int fd, bytes data, const sockaddr_storage &from)
    {
        queue.push_back({at_us, std::move(data), from, sockets.at(fd).domain, at_us, {}, fd, 0});
    }
    // An ICMP error for fd's flow, which the kernel reports on the socket
    // once, as error: to the next receive (before any datagram), or to the
    // next send.
    void deliver_error(std::int64_t at_us, int fd, int error)
    {
        queue.push_back({at_us, {}, {}, sockets.at(fd).domain, -1, {}, fd, error});
    }

    int open_count() const { return opened - closed; }

    // When the next datagram that fd has yet to read arrives (INT64_MAX: none queued).
    std::int64_t next_arrival(int fd) const
    {
        const auto &s = sockets.at(fd);
        std::int64_t next = INT64_MAX;
        for (const auto &a : queue)
            if (for_fd(a, fd, s) && a.at_us < next)
                next = a.at_us;
        return next;
    }

private:
    static network &of(void *self) { return *static_cast<network *>(self); }

    static int do_socket(void *self, int domain, int type, int)
    {
        auto &n = of(self);
        int fd = 100 + n.opened++;
        socket_state s;
        s.domain = domain;
        s.type = type & 0xf;
        s.opened_us = n.now_us;
        n.sockets[fd] = s;
        return fd;
    }
    static int do_setsockopt(void *self, int fd, int level, int name, const void *value, socklen_t)
    {
        auto &n = of(self);
        auto &s = n.sockets.at(fd);
        if ((level == IPPROTO_IP && name == IP_TTL) || (level == IPPROTO_IPV6 && name == IPV6_UNICAST_HOPS))
            std::memcpy(&s.hops, value, sizeof s.hops);
        if ((level == IPPROTO_IP && name == IP_TOS) || (level == IPPROTO_IPV6 && name == IPV6_TCLASS))
            std::memcpy(&s.traffic_class, value, sizeof s.traffic_class);
        if (level == SOL_SOCKET && name == SO_BINDTODEVICE) {
            if (n.fail_bind_device_errno) {
                errno = n.fail_bind_device_errno;
                return -1;
            }
            s.device = static_cast<const char *>(value);
        }
        return 0;
    }
    static int do_connect(void *self, int fd, const sockaddr *to, socklen_t length)
    {
        auto &n = of(self);
        if (n.local.ss_family == 0) {
            errno = ENETUNREACH;
            return -1;
        }
        auto &s = n.sockets.at(fd);
        s.connected = true;
        std::memcpy(&s.peer, to, length);
        return 0;
    }
    static int do_getsockname(void *self, int fd, sockaddr_storage *address)
    {
        auto &n = of(self);
        auto &s = n.sockets.at(fd);
        *address = n.local;
        address->ss_family = static_cast<sa_family_t>(s.domain);
        if (s.domain == AF_INET)
            reinterpret_cast<sockaddr_in *>(address)->sin_port = s.port;
        else
            reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = s.port;
        return 0;
    }
    static long do_sendto(void *self, int fd, const void *data, std::size_t size, const sockaddr *to, socklen_t length)
    {
        auto &n = of(self);
        auto &s = n.sockets.at(fd);
        if (n.fail_send_number && static_cast<int>(n.sends.size()) + 1 == n.fail_send_number &&
            n.fail_send_tries != 0) {
            if (n.fail_send_tries > 0)
                --n.fail_send_tries;
            errno = n.fail_send_errno;
            return -1;
        }
        if (arriving *pending = n.pending_error(fd)) {
            pending->read_by.push_back(fd);
            errno = pending->error;
            return -1;
        }
        // Each datagram socket gets a port of its own at its first send, as
        // the kernel's autobind does.
        if (s.type == SOCK_DGRAM && s.port == 0)
            s.port = htons(static_cast<std::uint16_t>(40000 + fd));
        sent_datagram d{fd, bytes(static_cast<const unsigned char *>(data),
                                  static_cast<const unsigned char *>(data) + size),
                        {}, s.hops, s.port, n.now_us, s.domain};
        std::memcpy(&d.to, to, length);
        n.sends.push_back(d);
        if (n.responder)
            n.responder(n, n.sends.back());
        return static_cast<long>(size);
    }
    // What fd has yet to read of the queue and can (arrived, after it opened).
    bool for_fd(const arriving &a, int fd, const socket_state &s) const
    {
        if (std::find(a.read_by.begin(), a.read_by.end(), fd) != a.read_by.end())
            return false;
        if (a.to_fd >= 0)
            return a.to_fd == fd;
        return a.domain == s.domain && s.type == SOCK_RAW && a.at_us >= s.opened_us;
    }
    // An ICMP error for fd that has come and was not reported yet.
    arriving *pending_error(int fd)
    {
        for (auto &a : queue)
            if (a.to_fd == fd && a.error && a.at_us <= now_us &&
                std::find(a.read_by.begin(), a.read_by.end(), fd) == a.read_by.end())
                return &a;
        return nullptr;
    }
    static long do_recvfrom(void *self, int fd, void *room, std::size_t size, sockaddr_storage *from,
                            std::int64_t *arrived_us)
    {
        auto &n = of(self);
        const auto &s = n.sockets.at(fd);
        if (arriving *pending = n.pending_error(fd)) {
            pending->read_by.push_back(fd);
            errno = pending->error;
            return -1;
        }
        std::size_t best = n.queue.size();
        for (std::size_t i = 0; i < n.queue.size(); ++i)
            if (n.for_fd(n.queue[i], fd, s) && n.queue[i].at_us <= n.now_us &&
                (best == n.queue.size() || n.queue[i].at_us < n.queue[best].at_us))
                best = i;
        if (best == n.queue.size()) {
            errno = EAGAIN;
            return -1;
        }
        arriving &a = n.queue[best];
        a.read_by.push_back(fd);
        std::size_t got = a.data.size() < size ? a.data.size() : size;
        std::memcpy(room, a.data.data(), got);
        *from = a.from;
        *arrived_us = a.stamp_us;
        return static_cast<long>(got);
    }
    static int do_close(void *self, int fd)
    {
        auto &n = of(self);
        n.sockets.erase(fd);
        ++n.closed;
        return 0;
    }
    static std::int64_t do_now(void *self) { return of(self).now_us; }
    // Moves the clock to the next arrival or to the end of the wait.
    static int do_wait(void *self, int fd, int timeout_ms)
    {
        auto &n = of(self);
        std::int64_t limit = timeout_ms < 0 ? INT64_MAX : n.now_us + std::int64_t{timeout_ms} * 1000;
        std::int64_t next = n.next_arrival(fd);
        if (next <= limit) {
            if (next > n.now_us)
                n.now_us = next;
            return 1;
        }
        if (limit == INT64_MAX) {
            errno = EDEADLK; // nothing could ever come: the test would hang
            return -1;
        }
        n.now_us = limit;
        return 0;
    }
};

// ---- Answers as they reach a raw socket --------------------------------------

inline void put16(bytes &b, std::size_t at, std::uint16_t v)
{
    // High byte first, so 0x1234 is stored as 0x12, 0x34. The buffer must already reach past at +
    // 1.
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

inline void put_address(bytes &b, std::size_t at, const sockaddr_storage &s)
{
    const bool v4 = s.ss_family == AF_INET;
    const void *from = v4 ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(s).sin_addr)
                          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(s).sin6_addr);
    const std::size_t n = v4 ? 4 : 16;
    if (at + n <= b.size())
        std::memcpy(b.data() + at, from, n);
}

inline bytes ipv4_header(const sockaddr_storage &from, const sockaddr_storage &to, std::uint8_t protocol)
{
    bytes h(20, 0);
    // Version 4 and a header of five 32-bit words, which is the 20 bytes allocated. Total length
    // and checksum stay 0.
    h[0] = 0x45;
    h[8] = 64;
    h[9] = protocol;
    put_address(h, 12, from);
    put_address(h, 16, to);
    return h;
}

inline bytes ipv6_header(const sockaddr_storage &from, const sockaddr_storage &to, std::uint8_t next)
{
    bytes h(40, 0);
    h[0] = 0x60;
    h[6] = next;
    h[7] = 64;
    put_address(h, 8, from);
    put_address(h, 24, to);
    return h;
}

// The Internet checksum, as the network computes it for an IPv4 ICMP message.
inline void put_icmp4_checksum(bytes &icmp)
{
    icmp[2] = icmp[3] = 0;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < icmp.size(); i += 2)
        sum += static_cast<std::uint32_t>(icmp[i] << 8 | (i + 1 < icmp.size() ? icmp[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(icmp, 2, static_cast<std::uint16_t>(~sum));
}

// An echo reply carrying identifier, sequence and payload, from `from` to
// `to`; over IPv4 with its checksum (IPv6: the kernel checked it on receipt).
inline bytes echo_reply(const sockaddr_storage &from, const sockaddr_storage &to, std::uint16_t identifier,
                        std::uint16_t sequence, const bytes &payload = {})
{
    bool v6 = from.ss_family == AF_INET6;
    bytes icmp(8, 0);
    icmp[0] = v6 ? 129 : 0;
    put16(icmp, 4, identifier);
    put16(icmp, 6, sequence);
    icmp.insert(icmp.end(), payload.begin(), payload.end());
    if (v6)
        return icmp;
    put_icmp4_checksum(icmp);
    bytes d = ipv4_header(from, to, 1);
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

inline std::uint16_t echo_identifier(const sent_datagram &d) { return static_cast<std::uint16_t>(d.data[4] << 8 | d.data[5]); }
inline std::uint16_t echo_sequence(const sent_datagram &d) { return static_cast<std::uint16_t>(d.data[6] << 8 | d.data[7]); }
inline bytes echo_payload(const sent_datagram &d) { return bytes(d.data.begin() + 8, d.data.end()); }

// The reply a host gives to the echo request d: its identifier, sequence and payload.
inline bytes reply_to(const sent_datagram &d, const sockaddr_storage &from, const sockaddr_storage &to)
{
    return echo_reply(from, to, echo_identifier(d), echo_sequence(d), echo_payload(d));
}

// An ICMP(v6) error from `from` quoting the datagram `probe` sent from
// `source` (its first 8 transport bytes).
inline bytes error_quoting(const sockaddr_storage &from, const sent_datagram &probe, const sockaddr_storage &source,
                           std::uint8_t type, std::uint8_t code)
{
    // The family of `from` sets the format of the whole answer, so the probe's target and `source`
    // must be of that family as well.
    bool v6 = from.ss_family == AF_INET6;
    bool udp = probe.port != 0;
    bytes transport(8, 0);
    if (udp) {
        std::memcpy(&transport[0], &probe.port, 2);
        const auto &to = probe.to;
        std::uint16_t dport = v6 ? reinterpret_cast<const sockaddr_in6 &>(to).sin6_port
                                 : reinterpret_cast<const sockaddr_in &>(to).sin_port;
        std::memcpy(&transport[2], &dport, 2);
        // The UDP length counts its own 8-byte header: a payload of 32 bytes gives 40. The ports
        // above are copied without conversion because they are kept in network order.
        put16(transport, 4, static_cast<std::uint16_t>(8 + probe.data.size()));
    } else {
        // An ICMP probe must hold at least 8 bytes, its complete echo header.
        std::memcpy(transport.data(), probe.data.data(), 8);
    }
    std::uint8_t protocol = udp ? 17 : (v6 ? 58 : 1);
    bytes quoted = v6 ? ipv6_header(source, probe.to, protocol) : ipv4_header(source, probe.to, protocol);
    quoted.insert(quoted.end(), transport.begin(), transport.end());
    bytes icmp(8, 0);
    icmp[0] = type;
    icmp[1] = code;
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    if (v6)
        return icmp;
    // The outer header runs from the reporting host back to `source`, whereas the quoted one
    // inside runs from `source` to the probe's target.
    bytes d = ipv4_header(from, source, 1);
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

} // namespace fake
