// The probe engine's schedule, sends and matching.
#include "diag/probe_engine.h"

#include "diag/echo.h"
#include "diag/probe_socket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/icmp6.h>

namespace diag {

namespace {

constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmp6Unreachable = 1;
constexpr std::uint8_t kIcmp6TimeExceeded = 3;
// Room for any ICMP(v6) error: the minimum IPv6 MTU bounds what one quotes.
constexpr std::size_t kErrorRoom = 1280;
constexpr int kMaxUdpProbes = 256 * 3;
constexpr int kReadsPerStep = 64;
// Random bytes per run in the echo payload, repeated to its length.
constexpr std::size_t kPayloadKey = 16;

std::uint16_t read16(std::span<const unsigned char> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// errno, or fallback when a call failed without setting it.
int errno_or(int fallback) { return diag::errno_or(errno, fallback); }

// The errnos a connected UDP socket reports an ICMP error for its flow with
// (the kernel's tables for ICMP and ICMPv6 errors): a closed port, an
// unreachable host or network, a filter on the way, a datagram too big.
bool is_flow_error(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EACCES:
    case EMSGSIZE:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

std::uint16_t port_of(const sockaddr_storage &s)
{
    return s.ss_family == AF_INET6 ? as_in6(s).sin6_port : as_in(s).sin_port;
}

} // namespace

probe_engine::probe_engine(const probe_sys &sys, const probe_plan &plan, probe_report_fn report,
                           probe_stop_fn stop, void *context)
    : sys_(sys), plan_(plan), report_(report), stop_(stop), context_(context),
      budget_(plan.packets_per_second, plan.bytes_per_second)
{
}

// UDP probe sockets stay open until here, even when their hop is over. That keeps their source
// ports taken, so the kernel does not give the same port to a later probe and a late answer cannot
// be matched to the wrong one.
probe_engine::~probe_engine()
{
    for (int i = 0; slots_ && i < slot_count_; ++i)
        if (slots_[i].fd >= 0)
            sys_.close(sys_.self, slots_[i].fd);
    if (receive_fd_ >= 0)
        sys_.close(sys_.self, receive_fd_);
}

// The UDP figure relies on check_plan() having bounded the fields: hops 1 to 30 with 3 tries make
// 90. A negative echo count is treated as zero.
int probe_engine::total_probes() const
{
    if (!is_udp())
        return plan_.count > 0 ? plan_.count : 0;
    return (plan_.max_hop - plan_.first_hop + 1) * plan_.tries;
}

// Echo probes go out one at a time and share slot 0, so each send overwrites the time of the one
// before. UDP probes have a slot each, for their socket and port.
probe_engine::probe_slot &probe_engine::slot(int index) { return slots_[is_udp() ? index : 0]; }
const probe_engine::probe_slot &probe_engine::slot(int index) const { return slots_[is_udp() ? index : 0]; }

int probe_engine::check_plan() const
{
    sa_family_t family = plan_.destination.ss_family;
    if (family != AF_INET && family != AF_INET6)
        return -EINVAL;
    if (is_udp()) {
        if (plan_.first_hop < 1 || plan_.max_hop > 255 || plan_.first_hop > plan_.max_hop ||
            plan_.tries < 1 || plan_.tries > 3 || plan_.payload_size > 65536)
            return -EINVAL;
        return 0;
    }
    if (is_udp_echo()) {
        const std::size_t number = plan_.payload_size < kUdpEchoNumberSize ? plan_.payload_size : kUdpEchoNumberSize;
        const bool server_bytes_fit = plan_.server_bytes == 0 ||
                                      (plan_.server_bytes_at >= number && plan_.server_bytes_at <= plan_.payload_size &&
                                       plan_.server_bytes <= plan_.payload_size - plan_.server_bytes_at);
        if (plan_.payload_size < 1 || plan_.payload_size > kUdpEchoMaxPayload || port_of(plan_.destination) == 0 ||
            plan_.interval_us < 0 || !server_bytes_fit)
            return -EINVAL;
        return 0;
    }
    std::size_t largest = family == AF_INET ? echo4_max_payload : echo6_max_payload;
    if (plan_.payload_size > largest || plan_.pause_us < 0)
        return -EINVAL;
    return 0;
}

int probe_engine::start()
{
    if (started_)
        return -EINVAL;
    started_ = true;
    int rc = check_plan();
    if (rc == 0) {
        slot_count_ = is_udp() ? total_probes() : 1;
        if (slot_count_ > kMaxUdpProbes)
            rc = -EINVAL;
    }
    if (rc == 0) {
        slots_.reset(static_cast<probe_slot *>(std::calloc(static_cast<std::size_t>(slot_count_), sizeof(probe_slot))));
        send_size_ = is_udp() || is_udp_echo() ? plan_.payload_size : echo_header_size + plan_.payload_size;
        // One byte beyond the longest answer that can count: a longer one,
        // cut to the room, is then still too long to pass for a reply.
        room_size_ = is_udp()      ? kErrorRoom
                     : is_udp_echo() ? send_size_ + 1
                     : is_v6()       ? (send_size_ + 1 > kErrorRoom ? send_size_ + 1 : kErrorRoom)
                                     : echo4_receive_room(plan_.payload_size) + 1;
        send_buffer_.reset(static_cast<unsigned char *>(std::calloc(send_size_ ? send_size_ : 1, 1)));
        room_.reset(static_cast<unsigned char *>(std::calloc(room_size_, 1)));
        if (!slots_ || !send_buffer_ || !room_)
            rc = -ENOMEM;
        else
            for (int i = 0; i < slot_count_; ++i)
                slots_[i].fd = -1;
    }
    if (rc == 0 && !is_udp())
        rc = make_payload();
    if (rc == 0 && total_probes() == 0) {
        finish(probe_end::finished);
        return 0;
    }
    if (rc == 0)
        rc = open_receiver();
    if (rc != 0) {
        error_ = -rc;
        end_ = probe_end::failed;
        return rc;
    }
    if (plan_.find_source && is_udp_echo())
        source_of_socket(receive_fd_);
    else if (plan_.find_source)
        look_up_source();
    due_us_ = sys_.now_us(sys_.self);
    return 0;
}

// The echo payload, in place behind the header for the whole run; a UDP
// echo probe's is the whole datagram, its number written at each send over
// the first bytes, the server's bytes zero.
int probe_engine::make_payload()
{
    unsigned char key[kPayloadKey];
    int rc = random_bytes(key);
    if (rc != 0)
        return rc;
    unsigned char *payload = send_buffer_.get() + (is_udp_echo() ? 0 : echo_header_size);
    for (std::size_t i = 0; i < plan_.payload_size; ++i)
        payload[i] = key[i % kPayloadKey];
    if (is_udp_echo() && plan_.server_bytes > 0)
        std::memset(payload + plan_.server_bytes_at, 0, plan_.server_bytes);
    return 0;
}

// What a probe costs the budget: its whole IP datagram.
std::size_t probe_engine::datagram_size() const
{
    return (is_v6() ? ipv6_header_size : ipv4_min_header) + (is_udp() || is_udp_echo() ? kUdpHeader : 0) + send_size_;
}

int probe_engine::open_receiver()
{
    if (is_udp_echo())
        return open_udp_echo_socket();
    errno = 0;
    if (!is_v6()) {
        receive_fd_ = sys_.socket(sys_.self, AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (receive_fd_ < 0)
            return -errno_or(EIO);
        // Only spares wake-ups for other ICMP traffic: the matching decides
        // either way, so a kernel without the filter costs only time.
        std::uint32_t passed = is_udp() ? (1u << kIcmpUnreachable) | (1u << kIcmpTimeExceeded)
                                        : (1u << icmp_echo_reply) | (1u << 3) | (1u << 4) | (1u << 5) |
                                              (1u << 11) | (1u << 12);
        (void)filter_icmp4(sys_, receive_fd_, passed);
    } else {
        receive_fd_ = sys_.socket(sys_.self, AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        if (receive_fd_ < 0)
            return -errno_or(EIO);
        if (!is_udp()) {
            int offset = 2;
            if (sys_.setsockopt(sys_.self, receive_fd_, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset) != 0)
                return -errno_or(EIO);
            if (filter_icmp6(sys_, receive_fd_,
                             {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED,
                              ICMP6_PARAM_PROB}) != 0)
                return -errno_or(EIO);
        } else {
            (void)filter_icmp6(sys_, receive_fd_, {ICMP6_DST_UNREACH, ICMP6_TIME_EXCEEDED});
        }
    }
    // Arrival stamps; without them (an emulator may refuse) an answer's
    // time is that of its read.
    int on = 1;
    (void)sys_.setsockopt(sys_.self, receive_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (!is_udp())
        bind_interface(receive_fd_);
    // Echo probes leave from the receiving socket.
    if (!is_udp())
        return set_traffic_class(receive_fd_);
    return 0;
}

// One socket for every probe and answer: stamped, bound to the device, of
// the traffic class asked for, and connected, so that the kernel passes
// only the destination's datagrams and reports the flow's ICMP errors.
int probe_engine::open_udp_echo_socket()
{
    errno = 0;
    receive_fd_ = sys_.socket(sys_.self, plan_.destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receive_fd_ < 0)
        return -errno_or(EIO);
    int on = 1;
    (void)sys_.setsockopt(sys_.self, receive_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    bind_interface(receive_fd_);
    int rc = set_traffic_class(receive_fd_);
    if (rc != 0)
        return rc;
    errno = 0;
    if (sys_.connect(sys_.self, receive_fd_, reinterpret_cast<const sockaddr *>(&plan_.destination),
                     length_of(plan_.destination)) != 0)
        return -errno_or(EIO);
    return 0;
}

int probe_engine::set_traffic_class(int fd)
{
    if (plan_.traffic_class == 0)
        return 0;
    int value = plan_.traffic_class;
    errno = 0;
    int rc = is_v6() ? sys_.setsockopt(sys_.self, fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value)
                     : sys_.setsockopt(sys_.self, fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
    return rc == 0 ? 0 : -errno_or(EINVAL);
}

// A failed bind does not stop the run. Only the first error is kept in interface_error_, so later
// probes that fail the same way do not replace it.
void probe_engine::bind_interface(int fd)
{
    if (plan_.interface[0] == '\0')
        return;
    char name[sizeof plan_.interface] = {};
    // Copies one byte less than the zeroed array holds, so name ends in a null even if the plan's
    // field does not.
    std::memcpy(name, plan_.interface, sizeof name - 1);
    errno = 0;
    if (sys_.setsockopt(sys_.self, fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) != 0 &&
        interface_error_ == 0)
        interface_error_ = errno_or(EINVAL);
}

// The local address of a socket connected to the destination, without its port.
void probe_engine::source_of_socket(int fd)
{
    sockaddr_storage local{};
    if (sys_.getsockname(sys_.self, fd, &local) != 0 || local.ss_family != plan_.destination.ss_family)
        return;
    source_ = local;
    if (source_.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(source_).sin6_port = 0;
    else
        reinterpret_cast<sockaddr_in &>(source_).sin_port = 0;
}

void probe_engine::look_up_source()
{
    int fd = sys_.socket(sys_.self, plan_.destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int saved = interface_error_;
    bind_interface(fd);
    interface_error_ = saved; // reported by the probes' own sockets
    sockaddr_storage to = with_port(plan_.destination, kTraceProbePort);
    if (sys_.connect(sys_.self, fd, reinterpret_cast<const sockaddr *>(&to), length_of(to)) == 0)
        source_of_socket(fd);
    sys_.close(sys_.self, fd);
}

int probe_engine::receive_fd() const { return ended() ? -1 : receive_fd_; }

std::int64_t probe_engine::next_wake_us() const
{
    if (ended())
        return -1;
    if (!out_)
        return booked_us_ > due_us_ ? booked_us_ : due_us_;
    if (!bursts())
        return deadline_of(next_ - 1);
    // The hop's tries that have yet to leave wait for the budget.
    return next_ < burst_end_ ? booked_us_ : -1;
}

// Reads before advancing, so an answer already queued is taken before its probe can be declared
// timed out.
void probe_engine::on_readable()
{
    if (ended())
        return;
    read_queued();
    advance();
}

void probe_engine::on_time()
{
    if (ended())
        return;
    // An answer that arrived by its deadline counts, even if it still waits
    // in the socket when the deadline has passed.
    read_queued();
    advance();
}

void probe_engine::stop()
{
    if (!ended())
        finish(probe_end::stopped);
}

// error is a positive errno. A run that has already ended keeps its first outcome.
void probe_engine::fail(int error)
{
    if (ended())
        return;
    error_ = error;
    finish(probe_end::failed);
}

void probe_engine::read_queued()
{
    // Bounded, so that a flood of other traffic cannot hold a loop: what is
    // left wakes the driver again at once. Past the deadline of the probe
    // that is out, though, everything that arrived by then is read now
    // (the probe's answer may be behind it), up to the first datagram that
    // came later: all behind that one came later still.
    std::int64_t deadline = out_ && !bursts() ? deadline_of(next_ - 1) : INT64_MAX;
    bool overdue = sys_.now_us(sys_.self) >= deadline;
    for (int read = 0; (overdue || read < kReadsPerStep) && !ended(); ++read) {
        sockaddr_storage from{};
        std::int64_t stamp = -1;
        errno = 0;
        long got = sys_.recvfrom(sys_.self, receive_fd_, room_.get(), room_size_, &from, &stamp);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (is_udp_echo() && is_flow_error(errno)) {
                if (take_socket_error(errno, sys_.now_us(sys_.self)))
                    return;
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(errno_or(EIO));
            return;
        }
        std::int64_t read_at = sys_.now_us(sys_.self);
        // A stamp after the read: the wall clock was stepped back since.
        std::int64_t arrived = stamp >= 0 && stamp <= read_at ? stamp : read_at;
        // The next probe goes out at once; what else is queued is read at
        // the next wake (the descriptor is still readable).
        if (take(std::span<const unsigned char>(room_.get(), static_cast<std::size_t>(got)), from, arrived, read_at))
            return;
        if (overdue && arrived > deadline)
            return;
    }
}

bool probe_engine::take(std::span<const unsigned char> datagram, const sockaddr_storage &from, std::int64_t arrived,
                        std::int64_t read_at)
{
    probe_report r;
    int index = out_ ? match(datagram, from, r) : -1;
    const std::int64_t sent = index >= 0 ? slot(index).sent_us : 0;
    // Before the probe left: the wall clock was stepped forward since the
    // arrival, and only the read is sure.
    if (index >= 0 && arrived < sent)
        arrived = read_at;
    if (index < 0 || (plan_.wait_us >= 0 && arrived > sent + plan_.wait_us)) {
        ++skipped_;
        return false;
    }
    r.event = probe_event::answered;
    r.message = datagram;
    position(index, r);
    r.from_destination = same_host(r.answerer, plan_.destination);
    r.rtt_us = arrived - sent;
    report(r);
    if (!ended())
        probe_over(arrived, true, r.from_destination);
    return true;
}

int probe_engine::match(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                        probe_report &out) const
{
    if (is_udp_echo())
        return match_udp_echo(datagram, from, out);
    return is_udp() ? match_udp(datagram, from, out) : match_echo(datagram, from, out);
}

// From the destination's address and port, as long as the probe, and the
// probe's bytes but the server's.
int probe_engine::match_udp_echo(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                                 probe_report &out) const
{
    if (!same_host(from, plan_.destination) || port_of(from) != port_of(plan_.destination) ||
        datagram.size() != send_size_)
        return -1;
    const unsigned char *sent = send_buffer_.get();
    const bool skips = plan_.server_bytes > 0;
    const std::size_t skip_from = skips ? plan_.server_bytes_at : send_size_;
    const std::size_t skip_to = skips ? plan_.server_bytes_at + plan_.server_bytes : send_size_;
    if (std::memcmp(datagram.data(), sent, skip_from) != 0 ||
        std::memcmp(datagram.data() + skip_to, sent + skip_to, send_size_ - skip_to) != 0)
        return -1;
    out.answerer = from;
    if (out.answerer.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(out.answerer).sin6_port = 0;
    else
        reinterpret_cast<sockaddr_in &>(out.answerer).sin_port = 0;
    out.echo_reply = true;
    return next_ - 1;
}

// An ICMP error the socket reported, read at read_at: the end of the probe
// that is out (true), or a late one for a probe already over (skipped).
bool probe_engine::take_socket_error(int error, std::int64_t read_at)
{
    if (!out_) {
        ++skipped_;
        return false;
    }
    const int index = next_ - 1;
    probe_report r;
    r.event = probe_event::answered;
    r.error = error;
    position(index, r);
    if (error == ECONNREFUSED) {
        // Only the destination says its port is closed.
        r.answerer = plan_.destination;
        r.from_destination = true;
        r.icmp_type = is_v6() ? kIcmp6Unreachable : kIcmpUnreachable;
        r.icmp_code = is_v6() ? 4 : 3;
        if (r.answerer.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 &>(r.answerer).sin6_port = 0;
        else
            reinterpret_cast<sockaddr_in &>(r.answerer).sin_port = 0;
    }
    const std::int64_t sent = slot(index).sent_us;
    r.rtt_us = read_at > sent ? read_at - sent : 0;
    report(r);
    if (!ended())
        probe_over(read_at, true, r.from_destination);
    return true;
}

int probe_engine::match_echo(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                             probe_report &out) const
{
    const int index = next_ - 1;
    const auto sequence = static_cast<std::uint16_t>(index + 1);
    echo_answer answer;
    if (!is_v6()) {
        echo_probe probe{as_in(plan_.destination).sin_addr, plan_.identifier, sequence, plan_.payload_size};
        answer = classify_echo4(datagram, probe);
        out.answerer = ipv4_address(answer.source);
        out.receiver = ipv4_address(answer.destination);
    } else {
        if (from.ss_family != AF_INET6)
            return -1;
        echo6_probe probe{as_in6(plan_.destination).sin6_addr, plan_.identifier, sequence};
        answer = match_echo6(datagram, as_in6(from).sin6_addr, probe);
        out.answerer = from;
        reinterpret_cast<sockaddr_in6 &>(out.answerer).sin6_port = 0;
    }
    if (answer.verdict == echo_verdict::skip)
        return -1;
    // The request of the probe that is out is still in the send buffer.
    if (answer.verdict == echo_verdict::reply &&
        !echoes_request(answer.message, std::span<const unsigned char>(send_buffer_.get(), send_size_), !is_v6()))
        return -1;
    out.icmp_type = answer.type;
    out.icmp_code = answer.code;
    out.echo_reply = answer.verdict == echo_verdict::reply;
    return index;
}

// Looks only at the probes now out, from out_first_ up to next_, so an answer to an earlier hop or
// to a try that has timed out finds nothing. port is in network byte order, like the slots' ports.
int probe_engine::out_index_for_port(std::uint16_t port) const
{
    for (int i = out_first_; i < next_; ++i)
        if (slots_[i].fd >= 0 && slots_[i].port == port)
            return i;
    return -1;
}

// Identifies a probe by what the error quotes: protocol, destination address and port, then the
// source port, which differs for each probe. The error's sender is not checked, since any router
// on the path may answer.
int probe_engine::match_udp(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                            probe_report &out) const
{
    std::span<const unsigned char> udp;
    if (!is_v6()) {
        icmp4_message message;
        ipv4_quote quote;
        if (!parse_icmp4(datagram, message) ||
            (message.type != kIcmpUnreachable && message.type != kIcmpTimeExceeded) ||
            !parse_icmp4_error_quote(message, quote) || quote.protocol != kProtocolUdp ||
            quote.destination.s_addr != as_in(plan_.destination).sin_addr.s_addr)
            return -1;
        udp = quote.transport;
        out.answerer = ipv4_address(message.source);
        out.receiver = ipv4_address(message.destination);
        out.icmp_type = message.type;
        out.icmp_code = message.code;
    } else {
        // Our probes carry no extension headers: the quote is the fixed
        // header, then the UDP header.
        if (from.ss_family != AF_INET6 || datagram.size() < echo_header_size + ipv6_header_size + kUdpHeader)
            return -1;
        std::uint8_t type = datagram[0];
        if (type != kIcmp6Unreachable && type != kIcmp6TimeExceeded)
            return -1;
        auto quoted = datagram.subspan(echo_header_size);
        if ((quoted[0] >> 4) != 6 || quoted[6] != kProtocolUdp ||
            std::memcmp(quoted.data() + 24, &as_in6(plan_.destination).sin6_addr, sizeof(in6_addr)) != 0)
            return -1;
        udp = quoted.subspan(ipv6_header_size);
        out.answerer = from;
        reinterpret_cast<sockaddr_in6 &>(out.answerer).sin6_port = 0;
        out.icmp_type = type;
        out.icmp_code = datagram[1];
    }
    if (udp.size() < kUdpHeader || read16(udp, 2) != kTraceProbePort)
        return -1;
    // Copied without swapping bytes, to compare with the port getsockname() gave. The destination
    // port above went through read16() because kTraceProbePort is in host order.
    std::uint16_t port;
    std::memcpy(&port, udp.data(), sizeof port);
    return out_index_for_port(port);
}

// With first_hop 1 and 3 tries, index 4 is probe number 5, the second try of hop 2: 1 + 4 / 3 = 2
// and 4 % 3 + 1 = 2.
void probe_engine::position(int index, probe_report &r) const
{
    r.number = index + 1;
    if (is_udp()) {
        r.hop = plan_.first_hop + index / plan_.tries;
        r.try_index = index % plan_.tries + 1;
    } else {
        r.hop = 0;
        r.try_index = 1;
    }
}

// Any report may end the run through its return value, so callers test ended() before they go on.
void probe_engine::report(const probe_report &r)
{
    if (report_ && report_(context_, r) == probe_next::stop && !ended())
        finish(probe_end::stopped);
}

// Deadlines first, then what is due to leave; until the run waits.
void probe_engine::advance()
{
    while (!ended()) {
        if (stop_ && stop_(context_)) {
            finish(probe_end::stopped);
            return;
        }
        std::int64_t now = sys_.now_us(sys_.self);
        if (out_ && !bursts()) {
            std::int64_t deadline = deadline_of(next_ - 1);
            if (now < deadline)
                return;
            probe_report r;
            r.event = probe_event::timed_out;
            position(next_ - 1, r);
            report(r);
            if (!ended())
                probe_over(deadline, false, false);
            continue;
        }
        if (out_) {
            // A burst: its next try, if any is left.
            if (next_ >= burst_end_)
                return;
        } else {
            if (now < due_us_)
                return;
            if (next_ >= total_probes()) {
                finish(is_udp() ? probe_end::hop_limit : probe_end::finished);
                return;
            }
        }
        if (!cleared_to_send(now) || !send_next())
            return;
    }
}

// The next probe's slot is booked in the run's budget and the shared one
// when the probe is due, at the earliest time both allow; it leaves then.
bool probe_engine::cleared_to_send(std::int64_t now)
{
    if (booked_us_ == kNoBooking) {
        std::int64_t at = budget_.earliest_us(now);
        if (plan_.shared_budget) {
            std::int64_t shared = plan_.shared_budget->earliest_us(now);
            at = shared > at ? shared : at;
            plan_.shared_budget->book(at, datagram_size());
        }
        budget_.book(at, datagram_size());
        booked_us_ = at;
    }
    if (now < booked_us_)
        return false;
    booked_us_ = kNoBooking;
    return true;
}

bool probe_engine::send_next()
{
    if (is_udp_echo())
        return send_udp_echo(next_);
    if (!is_udp())
        return send_echo(next_);
    if (bursts() && !out_) {
        out_first_ = next_;
        burst_end_ = (next_ / plan_.tries + 1) * plan_.tries;
    }
    return send_udp(next_);
}

bool probe_engine::send_echo(int index)
{
    const auto sequence = static_cast<std::uint16_t>(index + 1);
    std::span<unsigned char> out(send_buffer_.get(), send_size_);
    auto payload = std::span<const unsigned char>(out).subspan(echo_header_size);
    auto request = is_v6() ? build_echo6_request(out, plan_.identifier, sequence, payload)
                           : build_echo_request(out, plan_.identifier, sequence, payload);
    probe_slot &s = slot(index);
    s.sent_us = sys_.now_us(sys_.self);
    errno = 0;
    long sent = sys_.sendto(sys_.self, receive_fd_, request.data(), request.size(),
                            reinterpret_cast<const sockaddr *>(&plan_.destination), length_of(plan_.destination));
    if (sent <= 0) {
        send_failed(index, errno_or(EIO));
        return false;
    }
    out_first_ = index;
    next_ = index + 1;
    ++sent_;
    out_ = true;
    probe_report r;
    r.event = probe_event::sent;
    position(index, r);
    report(r);
    return !ended();
}

// The probe's number over the first bytes of its payload, big-endian.
void probe_engine::build_udp_echo_probe(int index)
{
    const auto number = static_cast<std::uint32_t>(index + 1);
    const std::size_t n = send_size_ < kUdpEchoNumberSize ? send_size_ : kUdpEchoNumberSize;
    for (std::size_t i = 0; i < n; ++i)
        send_buffer_[i] = static_cast<unsigned char>(number >> (8 * (n - 1 - i)));
}

// A send on the connected socket. A failure may be the report of an ICMP
// error that came for an earlier probe, which the failed send has cleared:
// the datagram is tried once more.
long probe_engine::send_retrying(int fd, const sockaddr_storage &to)
{
    long sent = -1;
    for (int attempt = 0; attempt < 2 && sent < 0; ++attempt) {
        errno = 0;
        sent = sys_.sendto(sys_.self, fd, send_buffer_.get(), send_size_, reinterpret_cast<const sockaddr *>(&to),
                           length_of(to));
        if (sent < 0 && !is_flow_error(errno))
            break;
    }
    return sent;
}

bool probe_engine::send_udp_echo(int index)
{
    build_udp_echo_probe(index);
    probe_slot &s = slot(index);
    s.sent_us = sys_.now_us(sys_.self);
    if (send_retrying(receive_fd_, plan_.destination) < 0) {
        send_failed(index, errno_or(EIO));
        return false;
    }
    out_first_ = index;
    next_ = index + 1;
    ++sent_;
    out_ = true;
    probe_report r;
    r.event = probe_event::sent;
    position(index, r);
    report(r);
    return !ended();
}

int probe_engine::open_probe_socket(int hop)
{
    errno = 0;
    int fd = sys_.socket(sys_.self, plan_.destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno_or(EIO);
    int rc = is_v6() ? sys_.setsockopt(sys_.self, fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hop, sizeof hop)
                     : sys_.setsockopt(sys_.self, fd, IPPROTO_IP, IP_TTL, &hop, sizeof hop);
    if (rc != 0) {
        int error = errno_or(EIO);
        sys_.close(sys_.self, fd);
        return -error;
    }
    bind_interface(fd);
    rc = set_traffic_class(fd);
    if (rc != 0) {
        sys_.close(sys_.self, fd);
        return rc;
    }
    return fd;
}

bool probe_engine::send_udp(int index)
{
    probe_report r;
    position(index, r);
    int fd = open_probe_socket(r.hop);
    if (fd < 0) {
        send_failed(index, -fd);
        return false;
    }
    probe_slot &s = slot(index);
    // Stored before anything else can fail: from here on the destructor closes it.
    s.fd = fd;
    sockaddr_storage to = with_port(plan_.destination, kTraceProbePort);
    s.sent_us = sys_.now_us(sys_.self);
    errno = 0;
    long sent = sys_.sendto(sys_.self, fd, send_buffer_.get(), send_size_, reinterpret_cast<const sockaddr *>(&to),
                            length_of(to));
    // Unlike for echo, zero is a success here: an empty payload sends a datagram of 0 bytes.
    if (sent < 0) {
        send_failed(index, errno_or(EIO));
        return false;
    }
    // The kernel chose the source port at the send; the answer quotes it.
    sockaddr_storage local{};
    if (sys_.getsockname(sys_.self, fd, &local) != 0) {
        send_failed(index, errno_or(EIO));
        return false;
    }
    s.port = local.ss_family == AF_INET6 ? as_in6(local).sin6_port : as_in(local).sin_port;
    // In a burst only the first probe sets this; the later ones extend the range that
    // out_index_for_port() searches.
    if (!out_)
        out_first_ = index;
    next_ = index + 1;
    ++sent_;
    out_ = true;
    r.event = probe_event::sent;
    report(r);
    return !ended();
}

void probe_engine::send_failed(int index, int error)
{
    send_error_ = error;
    error_ = error;
    probe_report r;
    r.event = probe_event::send_failed;
    r.error = error;
    position(index, r);
    // Finishing before the report fixes the outcome: a report function that asks to stop cannot
    // turn failed into stopped.
    finish(probe_end::failed);
    report(r);
}

void probe_engine::probe_over(std::int64_t at, bool answered, bool from_destination)
{
    out_ = false;
    if (is_udp()) {
        due_us_ = at;
        if (plan_.every_try && !bursts()) {
            destination_answered_ = destination_answered_ || (answered && from_destination);
            const bool hop_done = next_ % plan_.tries == 0;
            if (hop_done && destination_answered_)
                finish(probe_end::finished);
            out_first_ = next_;
            return;
        }
        if (answered && from_destination) {
            finish(probe_end::finished);
            return;
        }
        // An answer ends its hop, and so does the last try's deadline.
        if (answered || bursts())
            next_ = (out_first_ / plan_.tries + 1) * plan_.tries;
        out_first_ = next_;
        return;
    }
    bool last = next_ >= total_probes();
    if (is_udp_echo()) {
        const std::int64_t interval_end = slot(next_ - 1).sent_us + plan_.interval_us;
        due_us_ = !last && interval_end > at ? interval_end : at;
        return;
    }
    due_us_ = plan_.pause_us > 0 && (!last || plan_.pause_after_last) ? at + plan_.pause_us : at;
}

// The first end wins. Descriptors stay open for the destructor, but receive_fd() gives -1 from now
// on.
void probe_engine::finish(probe_end end)
{
    if (ended())
        return;
    end_ = end;
    out_ = false;
}

// Expects start() to have been called; after a failed start it returns at once.
probe_end run_blocking(probe_engine &engine)
{
    const probe_sys &sys = engine.sys();
    constexpr int kStopCheckMs = 1000;
    while (!engine.ended()) {
        std::int64_t wake = engine.next_wake_us();
        int timeout = -1;
        if (wake >= 0) {
            // With 1500 microseconds left the wait is 2 ms, and with 1 left it is 1 ms. A time
            // already past gives 0.
            std::int64_t left = wake - sys.now_us(sys.self);
            // Rounded up, so the wait never ends just before what is due.
            std::int64_t ms = left <= 0 ? 0 : (left + 999) / 1000;
            timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        // The predicate is asked only in advance(), so long waits are cut into slices of a second.
        // on_time() after a slice changes nothing if no deadline has come.
        if (engine.has_stop_predicate() && (timeout < 0 || timeout > kStopCheckMs))
            timeout = kStopCheckMs;
        if (timeout == 0) {
            engine.on_time();
            continue;
        }
        // Cleared so that a failure which sets no errno is not taken for an old EINTR and ends the
        // run with EIO.
        errno = 0;
        int ready = sys.wait_readable(sys.self, engine.receive_fd(), timeout);
        if (ready > 0)
            engine.on_readable();
        else if (ready == 0 || errno == EINTR)
            engine.on_time();
        else
            engine.fail(errno_or(EIO));
    }
    return engine.end();
}

} // namespace diag
