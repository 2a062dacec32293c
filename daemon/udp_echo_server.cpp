#include "udp_echo_server.h"

#include "udp_echo_config_file.h"
#include "udp_echo_plus.h"

#include "diagnostics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

namespace diag {

namespace {

int64_t clock_us(clockid_t id)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonic_now_us() { return clock_us(CLOCK_MONOTONIC); }
int64_t realtime_now_us() { return clock_us(CLOCK_REALTIME); }

constexpr udp_echo_clock kSystemClock{monotonic_now_us, realtime_now_us};

uint16_t port_of(const sockaddr_storage &from)
{
    if (from.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(from).sin_port);
    if (from.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(from).sin6_port);
    return 0;
}

// The IPv4 address of an IPv4 sender, also one mapped into IPv6; false for
// a true IPv6 sender.
bool ipv4_of(const sockaddr_storage &from, in_addr *out)
{
    if (from.ss_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in &>(from).sin_addr;
        return true;
    }
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr;
    if (from.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a))
        return false;
    std::memcpy(&out->s_addr, a.s6_addr + 12, 4);
    return true;
}

// No answer can go to a group, to everyone or to nobody: a request "from"
// such an address is forged.
bool answerable_sender(const sockaddr_storage &from)
{
    in_addr v4{};
    if (ipv4_of(from, &v4)) {
        const uint32_t a = ntohl(v4.s_addr);
        return a != INADDR_ANY && a != INADDR_BROADCAST && !IN_MULTICAST(a);
    }
    if (from.ss_family != AF_INET6)
        return false;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr;
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_MULTICAST(&a);
}

} // namespace

const udp_echo_clock &udp_echo_system_clock() { return kSystemClock; }

// ---- The decisions -----------------------------------------------------------

udp_echo_core::udp_echo_core(const udp_echo_clock &clock)
    : clock_(clock), settings_(udp_echo_default_settings())
{
}

void udp_echo_core::configure(const udp_echo_settings &settings, const udp_echo_source &source)
{
    if (settings.enable && !settings_.enable) {
        statistics_ = udp_echo_statistics{};
        bucket_.fill(clock_.monotonic_us());
    }
    settings_ = settings;
    source_ = source;
}

// A source port below 1024 is a service's, never a client's: answering
// echo (7), chargen (19) or another echo server on our own port would start
// an exchange that never ends, each side answering the other.
bool udp_echo_core::valid_request(const udp_echo_datagram &d) const
{
    const uint16_t port = port_of(d.from);
    return settings_.enable && !d.to_group && answerable_sender(d.from) &&
           port >= kUdpEchoFirstUnprivilegedPort && port != settings_.udp_port &&
           udp_echo_source_allows(source_, d.from);
}

void udp_echo_core::count_received(const udp_echo_datagram &d)
{
    statistics_.packets_received++;
    statistics_.bytes_received += d.payload.size() + kUdpHeaderSize;
    if (!statistics_.received_any) {
        statistics_.received_any = true;
        statistics_.first_received_us = d.arrival_us;
    }
    statistics_.last_received_us = d.arrival_us;
}

udp_echo_decision udp_echo_core::receive(udp_echo_datagram &d)
{
    if (!valid_request(d))
        return {udp_echo_verdict::ignore, false};
    count_received(d);
    const uint32_t size = static_cast<uint32_t>(d.payload.size()) + kUdpHeaderSize;
    if (!bucket_.take(clock_.monotonic_us(), size)) {
        // The model's "cannot be responded to (e.g. due to ... CPU
        // utilization)": the client learns of it from the next answer.
        statistics_.reply_failures++;
        return {udp_echo_verdict::drop, false};
    }
    echo_plus_header header{};
    if (!settings_.echo_plus_enabled || !echo_plus_read(d.payload, &header))
        return {udp_echo_verdict::answer, false};
    header.test_resp_sn = statistics_.echo_plus_answers + 1;
    header.test_resp_recv_timestamp = echo_plus_timestamp(d.arrival_us);
    header.test_resp_reply_failure_count = statistics_.reply_failures;
    header.test_resp_reply_timestamp = echo_plus_timestamp(clock_.realtime_us());
    echo_plus_write(d.payload, header);
    return {udp_echo_verdict::answer, true};
}

void udp_echo_core::sent(const udp_echo_decision &decision, std::size_t payload_size, bool ok)
{
    if (!ok) {
        statistics_.reply_failures++;
        return;
    }
    statistics_.packets_responded++;
    statistics_.bytes_responded += payload_size + kUdpHeaderSize;
    // A refused answer leaves its number to the next, so the client sees
    // gaps in TestGenSN only, and the count of failures beside them.
    if (decision.echo_plus)
        statistics_.echo_plus_answers++;
}

// ---- The socket --------------------------------------------------------------

namespace {

int log_failure(const char *step, const udp_echo_settings &s, int error)
{
    const char *hint = "";
    if (error == EACCES && s.udp_port < kUdpEchoFirstUnprivilegedPort)
        hint = " (a port below 1024 needs CAP_NET_BIND_SERVICE)";
    else if (error == EADDRINUSE)
        hint = " (another socket holds the port)";
    diag_log(LOG_ERR, "libdiagnostics{%s, %d}:UDP echo server on port %u%s%s: %s failed: %s%s\n",
             static_cast<unsigned>(s.udp_port), s.interface[0] ? ", interface " : "", s.interface, step,
             std::strerror(error), hint);
    return -error;
}

int set_on(int fd, int level, int name)
{
    const int on = 1;
    return ::setsockopt(fd, level, name, &on, sizeof on);
}

// The kernel's receive stamp, in ns or else in µs. None is no reason to
// refuse the server (qemu-user, for one, has neither): the arrival is then
// the moment the request is read, later by however long the loop was busy.
bool ask_for_stamps(int fd, const udp_echo_settings &s)
{
    if (set_on(fd, SOL_SOCKET, SO_TIMESTAMPNS) == 0 || set_on(fd, SOL_SOCKET, SO_TIMESTAMP) == 0)
        return true;
    diag_log(LOG_WARNING, "libdiagnostics{%s, %d}:UDP echo server on port %u: no receive stamps (%s); "
                          "arrivals are the times requests are read\n",
             static_cast<unsigned>(s.udp_port), std::strerror(errno));
    return false;
}

// The server's socket for the settings, bound and ready, or a negated errno.
int open_socket(const udp_echo_settings &s, unique_fd *out, bool *stamped)
{
    int family = AF_INET6;
    unique_fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd && errno == EAFNOSUPPORT) {
        // A kernel without IPv6 (or booted with ipv6.disable=1).
        family = AF_INET;
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
    if (!fd)
        return log_failure("socket", s, errno);
    const int off = 0;
    if (family == AF_INET6 &&
        (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
         set_on(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO) != 0))
        return log_failure("dual-stack setup", s, errno);
    // IPv4 options on the dual-stack socket apply to its IPv4 senders.
    if (set_on(fd.get(), IPPROTO_IP, IP_PKTINFO) != 0)
        return log_failure("IP_PKTINFO", s, errno);
    const bool stamps = ask_for_stamps(fd.get(), s);
    if (s.interface[0]) {
        char name[IFNAMSIZ] = {};
        std::memcpy(name, s.interface, sizeof name - 1);
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) != 0)
            return log_failure("SO_BINDTODEVICE", s, errno);
    }
    sockaddr_storage any{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(any);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(s.udp_port));
        length = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(any);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(s.udp_port));
        length = sizeof a;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), length) != 0)
        return log_failure("bind", s, errno);
    *out = std::move(fd);
    *stamped = stamps;
    return 0;
}

// Where a request was sent, from its control messages: the answer's source.
struct arrival {
    bool stamped = false;
    timespec stamp{};
    bool have_v4 = false;
    in_pktinfo v4{};
    bool have_v6 = false;
    in6_pktinfo v6{};
};

// glibc and musl both deliver SCM_TIMESTAMPNS and SCM_TIMESTAMP as their
// own struct timespec and timeval, also with a 64-bit time_t on 32-bit CPUs
// (glibc asks the kernel for the 64-bit forms; musl converts the old ones
// in recvmsg).
arrival arrival_of(msghdr &msg)
{
    arrival a;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const std::size_t size = c->cmsg_len - CMSG_LEN(0);
        timeval tv{};
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && size >= sizeof a.stamp) {
            std::memcpy(&a.stamp, CMSG_DATA(c), sizeof a.stamp);
            a.stamped = true;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && size >= sizeof tv) {
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            a.stamp.tv_sec = tv.tv_sec;
            a.stamp.tv_nsec = static_cast<long>(tv.tv_usec) * 1000;
            a.stamped = true;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && size >= sizeof a.v4) {
            std::memcpy(&a.v4, CMSG_DATA(c), sizeof a.v4);
            a.have_v4 = true;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && size >= sizeof a.v6) {
            std::memcpy(&a.v6, CMSG_DATA(c), sizeof a.v6);
            a.have_v6 = true;
        }
    }
    return a;
}

// For an IPv4 request the kernel names the header's destination and the
// local address it stands for: they differ for a broadcast (the address the
// answer would have to come from is the device's, not the one asked).
bool sent_to_group(const sockaddr_storage &from, const arrival &a)
{
    in_addr v4{};
    if (ipv4_of(from, &v4)) {
        if (!a.have_v4)
            return false;
        const uint32_t to = ntohl(a.v4.ipi_addr.s_addr);
        return IN_MULTICAST(to) || to == INADDR_BROADCAST || a.v4.ipi_addr.s_addr != a.v4.ipi_spec_dst.s_addr;
    }
    return a.have_v6 && IN6_IS_ADDR_MULTICAST(&a.v6.ipi6_addr);
}

union control_buffer {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo)) +
               64];
};
static_assert(sizeof(timespec) >= sizeof(timeval));

// The answer's source: the address the request was sent to. The device is
// left to the routing table (0), as the way back may differ from the way in.
socklen_t source_control(const sockaddr_storage &to, const arrival &a, control_buffer *out)
{
    std::memset(out, 0, sizeof *out);
    cmsghdr *c = &out->align;
    in_addr v4{};
    if (ipv4_of(to, &v4)) {
        if (!a.have_v4)
            return 0;
        in_pktinfo info{};
        info.ipi_spec_dst = a.v4.ipi_spec_dst;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    if (!a.have_v6)
        return 0;
    in6_pktinfo info{};
    info.ipi6_addr = a.v6.ipi6_addr;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

} // namespace

udp_echo_server::udp_echo_server(const udp_echo_clock &clock)
    : core_(clock), settings_(udp_echo_default_settings())
{
    watch_.owner = this;
    watch_.fd.cb = on_readable;
    watch_.fd.fd = -1;
    retry_.owner = this;
    retry_.timer.cb = on_retry;
}

udp_echo_server::~udp_echo_server() { stop(); }

void udp_echo_server::watch()
{
    watch_.fd.fd = fd_.get();
    uloop_fd_add(&watch_.fd, ULOOP_READ);
    watched_ = true;
}

void udp_echo_server::unwatch()
{
    if (!watched_)
        return;
    uloop_fd_delete(&watch_.fd);
    watch_.fd.fd = -1;
    watched_ = false;
}

void udp_echo_server::stop()
{
    unwatch();
    fd_.reset();
    uloop_timeout_cancel(&retry_.timer);
    settings_ = udp_echo_default_settings();
    core_.configure(settings_, udp_echo_source{});
}

void udp_echo_server::commit(const udp_echo_settings &next, const udp_echo_source &source, unique_fd fresh,
                             bool reopened)
{
    if (!next.enable || reopened) {
        unwatch();
        fd_.reset();
    }
    if (reopened) {
        fd_ = std::move(fresh);
        watch();
    }
    uloop_timeout_cancel(&retry_.timer);
    settings_ = next;
    core_.configure(next, source);
}

// After the old socket was let go for a new one that then failed.
void udp_echo_server::reopen_old()
{
    if (open_socket(settings_, &fd_, &stamped_) == 0)
        watch();
    else
        uloop_timeout_set(&retry_.timer, kUdpEchoRetryMs);
}

int udp_echo_server::set(const udp_echo_settings &next, const char *config_path)
{
    udp_echo_source source{};
    if (!udp_echo_source_parse(next.source_ip, &source) || !udp_echo_interface_acceptable(next.interface, false) ||
        next.udp_port < 1 || next.udp_port > kUdpEchoMaxPort)
        return -EINVAL;
    const bool reopen = next.enable && (!fd_ || !udp_echo_same_socket(settings_, next));
    unique_fd fresh;
    bool fresh_stamped = false;
    bool let_go = false;
    if (reopen) {
        int rc = open_socket(next, &fresh, &fresh_stamped);
        if (rc == -EADDRINUSE && fd_ && settings_.udp_port == next.udp_port) {
            // Only the interface changes and our own socket holds the port
            // for every device: it has to go first.
            diag_log(LOG_INFO, "libdiagnostics{%s, %d}:UDP echo server: closing the socket on port %u to "
                               "bind it again\n", static_cast<unsigned>(next.udp_port));
            unwatch();
            fd_.reset();
            let_go = true;
            rc = open_socket(next, &fresh, &fresh_stamped);
        }
        if (rc != 0) {
            if (let_go)
                reopen_old();
            return rc;
        }
    }
    if (config_path) {
        int rc = udp_echo_config_write(config_path, next);
        if (rc != 0) {
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:UDP echo settings not kept in %s: %s; nothing changed\n",
                     config_path, std::strerror(-rc));
            // The new socket holds the port the old one is to have back.
            fresh.reset();
            if (let_go)
                reopen_old();
            return -EIO;
        }
    }
    if (reopen)
        stamped_ = fresh_stamped;
    commit(next, source, std::move(fresh), reopen);
    return 0;
}

void udp_echo_server::start(const char *config_path)
{
    udp_echo_settings s{};
    udp_echo_config_read(config_path, &s);
    if (set(s, nullptr) == 0)
        return;
    // Kept as the file has them, without a socket for now.
    udp_echo_source source{};
    udp_echo_source_parse(s.source_ip, &source);
    commit(s, source, unique_fd{}, false);
    uloop_timeout_set(&retry_.timer, kUdpEchoRetryMs);
}

void udp_echo_server::on_retry(uloop_timeout *timer)
{
    udp_echo_server &self = *reinterpret_cast<timer_watch *>(timer)->owner;
    if (!self.settings_.enable || self.fd_)
        return;
    const udp_echo_settings same = self.settings_;
    if (self.set(same, nullptr) != 0)
        uloop_timeout_set(&self.retry_.timer, kUdpEchoRetryMs);
}

void udp_echo_server::on_readable(uloop_fd *fd, unsigned int)
{
    reinterpret_cast<fd_watch *>(fd)->owner->read_some();
}

void udp_echo_server::read_some()
{
    for (int i = 0; i < kUdpEchoReadsPerWake && fd_; ++i) {
        if (!read_one())
            return;
    }
}

// One request read and answered (or dropped); false when nothing waits.
bool udp_echo_server::read_one()
{
    sockaddr_storage from{};
    iovec iov{buffer_, sizeof buffer_};
    control_buffer control;
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = &control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:UDP echo server: recvmsg failed: %s\n", std::strerror(errno));
        return false;
    }
    // The buffer holds the largest UDP payload there is: nothing is cut.
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
        return true;
    const arrival a = arrival_of(msg);
    udp_echo_datagram d{
        .from = from,
        .to_group = sent_to_group(from, a),
        .arrival_us = a.stamped ? int64_t{a.stamp.tv_sec} * 1000000 + a.stamp.tv_nsec / 1000
                                : udp_echo_system_clock().realtime_us(),
        .payload = std::span<uint8_t>(buffer_, static_cast<std::size_t>(n)),
    };
    const udp_echo_decision decision = core_.receive(d);
    if (decision.verdict != udp_echo_verdict::answer)
        return true;
    control_buffer source;
    msghdr reply{};
    reply.msg_name = &from;
    reply.msg_namelen = msg.msg_namelen;
    reply.msg_iov = &iov;
    reply.msg_iovlen = 1;
    iov.iov_len = static_cast<std::size_t>(n);
    reply.msg_controllen = source_control(from, a, &source);
    reply.msg_control = reply.msg_controllen ? &source : nullptr;
    // EAGAIN or ENOBUFS (a full queue), or a route that is gone: the model's
    // dropped answer, counted and told to the next Echo Plus client.
    const bool ok = ::sendmsg(fd_.get(), &reply, MSG_DONTWAIT) == n;
    core_.sent(decision, static_cast<std::size_t>(n), ok);
    return true;
}

// ---- The daemon's server -----------------------------------------------------

udp_echo_server &udp_echo_daemon_server()
{
    static udp_echo_server server;
    return server;
}

void udp_echo_server_start() { udp_echo_daemon_server().start(udp_echo_config_path()); }

} // namespace diag
