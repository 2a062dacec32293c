// The path engine's cycles, sends and matching.
#include "diag/path_engine.h"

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
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmp6Unreachable = 1;
constexpr std::uint8_t kIcmp6TimeExceeded = 3;
// Room for any ICMP(v6) error: the minimum IPv6 MTU bounds what one quotes.
constexpr std::size_t kErrorRoom = 1280;
constexpr int kReadsPerStep = 64;
constexpr std::size_t kPayloadKey = 16;
constexpr int kHopBits = 6;
static_assert(kPathMaxHops == 1 << kHopBits && (kPathMaxCycles << kHopBits) <= 65536,
              "a sequence holds every cycle and hop of a run");

// Engines join in start and leave in the destructor, so a listed engine has its identifier set.
path_engine *open_engines = nullptr;

std::uint16_t read16(std::span<const unsigned char> bytes, std::size_t at)
{
    // Network byte order: bytes 0x01 0x02 give 258. The caller must make sure that at + 1 is
    // inside the span.
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

sockaddr_storage without_port(const sockaddr_storage &from)
{
    return with_port(from, 0);
}

// errno, or fallback when a call failed without setting it.
int errno_or(int fallback) { return diag::errno_or(errno, fallback); }

std::uint16_t sequence_of(int cycle, int hop)
{
    // Cycle 3, hop 5 gives (2 << 6) | 4 = 132. Both count from 1 but are stored from 0, so that
    // hop 64 still fits the six bits; name_echo reverses this.
    return static_cast<std::uint16_t>(((cycle - 1) << kHopBits) | (hop - 1));
}

} // namespace

// The identifiers of the other engines open in the process (the first
// kMaxKnown: a collision beyond those would only make two runs skip each
// other's answers as foreign).
std::uint16_t path_engine::draw_identifier()
{
    constexpr std::size_t kMaxKnown = 256;
    std::uint16_t in_use[kMaxKnown];
    std::size_t n = 0;
    // The drawing engine is not linked yet, so its own identifier is not among those collected.
    for (const path_engine *e = open_engines; e && n < kMaxKnown; e = e->next_open_)
        in_use[n++] = e->identifier_;
    return random_identifier(std::span<const std::uint16_t>(in_use, n));
}

// Touches no socket and allocates no buffers; that is left to start, which can return an error.
path_engine::path_engine(const probe_sys &sys, const path_plan &plan, path_report_fn report, void *context)
    : sys_(sys), plan_(plan), report_(report), context_(context),
      budget_(plan.packets_per_second, plan.bytes_per_second)
{
}

path_engine::~path_engine()
{
    // An engine that failed before linking, or was not started, is simply not found here.
    for (path_engine **at = &open_engines; *at; at = &(*at)->next_open_)
        if (*at == this) {
            *at = next_open_;
            break;
        }
    // Echo runs send and receive on one descriptor, which must be closed once, not twice.
    if (send_fd_ >= 0 && send_fd_ != receive_fd_)
        sys_.close(sys_.self, send_fd_);
    if (receive_fd_ >= 0)
        sys_.close(sys_.self, receive_fd_);
}

int path_engine::check_plan() const
{
    sa_family_t family = plan_.destination.ss_family;
    if (family != AF_INET && family != AF_INET6)
        return -EINVAL;
    if (plan_.cycles < 1 || plan_.cycles > kPathMaxCycles || plan_.max_hop < 1 || plan_.max_hop > kPathMaxHops ||
        plan_.wait_us <= 0 || plan_.interval_us <= 0)
        return -EINVAL;
    std::size_t largest = family == AF_INET ? echo4_max_payload : echo6_max_payload;
    // A UDP probe carries a UDP header in place of the echo header, so the payload limit shifts by
    // the difference between the two.
    if (is_udp())
        largest += echo_header_size - kUdpHeader;
    return plan_.payload_size > largest ? -EINVAL : 0;
}

int path_engine::start()
{
    // An engine runs once. A second call is refused before anything changes, so it does not
    // disturb a run under way.
    if (started_)
        return -EINVAL;
    started_ = true;
    int rc = check_plan();
    if (rc == 0) {
        // Deep enough that a cycle's block is needed again only once its
        // probes are past their deadlines: beyond the wait, an interval for
        // the cycle's own sends and one to spare.
        std::int64_t depth = plan_.wait_us / plan_.interval_us + 3;
        // With a wait of 1000000 and an interval of 300000 the depth is 3 + 3 = 6 cycles. When the
        // cap cuts it shorter, begin_cycle ends the probes still waiting in the block it takes
        // over.
        ring_cycles_ = depth > kPathMaxCyclesInFlight ? kPathMaxCyclesInFlight : static_cast<int>(depth);
        if (ring_cycles_ > plan_.cycles)
            ring_cycles_ = plan_.cycles;
        const auto slots = static_cast<std::size_t>(ring_cycles_) * static_cast<std::size_t>(plan_.max_hop);
        // Zeroed memory matters: a block whose cycle is 0 has not been used yet, which begin_cycle
        // relies on.
        slots_.reset(static_cast<probe_slot *>(std::calloc(slots, sizeof(probe_slot))));
        blocks_.reset(static_cast<cycle_block *>(std::calloc(static_cast<std::size_t>(ring_cycles_), sizeof(cycle_block))));
        // For UDP the kernel writes the header, so the buffer holds the payload alone; for echo it
        // holds the ICMP header too.
        request_size_ = is_udp() ? plan_.payload_size : echo_header_size + plan_.payload_size;
        // One byte beyond the longest answer that can count, as the probe
        // engine does: a longer one, cut to the room, is still too long.
        room_size_ = is_udp() ? kErrorRoom
                     : is_v6()  ? (request_size_ + 1 > kErrorRoom ? request_size_ + 1 : kErrorRoom)
                                : echo4_receive_room(plan_.payload_size) + 1;
        // At least one byte, because calloc may return null for a size of 0 and that would be
        // taken for lack of memory.
        request_.reset(static_cast<unsigned char *>(std::calloc(request_size_ ? request_size_ : 1, 1)));
        room_.reset(static_cast<unsigned char *>(std::calloc(room_size_, 1)));
        if (!slots_ || !blocks_ || !request_ || !room_)
            rc = -ENOMEM;
    }
    // UDP probes keep the zero bytes from calloc. No answer is checked against their payload.
    if (rc == 0 && !is_udp())
        rc = make_payload();
    if (rc == 0) {
        // Draw first, link second: the list must not offer this engine's unset identifier to its
        // own draw.
        identifier_ = draw_identifier();
        next_open_ = open_engines;
        open_engines = this;
        rc = open_sockets();
    }
    if (rc != 0) {
        // Sockets opened before the failure stay in their fields, and the destructor closes them.
        // The callback is not told; the caller learns of it from the return value.
        error_ = -rc;
        end_ = path_end::failed;
        return rc;
    }
    if (plan_.find_source)
        look_up_source();
    // The first cycle is due at once, and the later ones are spaced from this moment.
    next_cycle_us_ = sys_.now_us(sys_.self);
    return 0;
}

int path_engine::make_payload()
{
    unsigned char key[kPayloadKey];
    int rc = random_bytes(key);
    if (rc != 0)
        return rc;
    // The random key is repeated through the payload, so 40 bytes hold it two and a half times. It
    // is written once behind the header and stays the same for the whole run, and replies are
    // compared with it in match_echo4 and match_echo6.
    unsigned char *payload = request_.get() + echo_header_size;
    for (std::size_t i = 0; i < plan_.payload_size; ++i)
        payload[i] = key[i % kPayloadKey];
    return 0;
}

std::size_t path_engine::datagram_size() const
{
    // The size charged to the budgets: IP header, UDP header if there is one, and the request. An
    // IPv4 UDP probe with 32 bytes of payload counts as 20 + 8 + 32 = 60.
    return (is_v6() ? ipv6_header_size : ipv4_min_header) + (is_udp() ? kUdpHeader : 0) + request_size_;
}

int path_engine::open_sockets()
{
    // Cleared so that errno_or can tell a fresh error from one left over by an earlier call.
    errno = 0;
    if (!is_v6()) {
        receive_fd_ = sys_.socket(sys_.self, AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (receive_fd_ < 0)
            return -errno_or(EIO);
        // One bit for each ICMP type let through. UDP runs need these two alone; echo runs add the
        // reply and further error types. A filter that cannot be set is not fatal, since matching
        // checks the types again.
        std::uint32_t passed = (1u << kIcmpUnreachable) | (1u << kIcmpTimeExceeded);
        if (!is_udp())
            passed |= (1u << icmp_echo_reply) | (1u << 4) | (1u << 5) | (1u << 12);
        (void)filter_icmp4(sys_, receive_fd_, passed);
    } else {
        receive_fd_ = sys_.socket(sys_.self, AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        if (receive_fd_ < 0)
            return -errno_or(EIO);
        if (!is_udp()) {
            // Where the checksum field starts in an ICMPv6 message. The kernel fills it in,
            // because the sum also covers the IP addresses and the source is chosen on sending.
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
    // Arrival stamps are wanted but not required: without one, read_queued takes the time of
    // reading instead.
    int on = 1;
    (void)sys_.setsockopt(sys_.self, receive_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return open_sender();
}

// Echo probes leave from the receiving socket; UDP probes from one socket
// of the run, whose port the kernel picks at the first send.
int path_engine::open_sender()
{
    if (!is_udp()) {
        send_fd_ = receive_fd_;
    } else {
        errno = 0;
        send_fd_ = sys_.socket(sys_.self, plan_.destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (send_fd_ < 0)
            return -errno_or(EIO);
    }
    // The two settings fail differently. A failed bind is noted in interface_error_ and the run
    // goes on, while a failed traffic class makes start fail.
    bind_interface(send_fd_);
    return set_traffic_class(send_fd_);
}

int path_engine::set_traffic_class(int fd)
{
    // Zero leaves the socket at the system's default.
    if (plan_.traffic_class == 0)
        return 0;
    int value = plan_.traffic_class;
    errno = 0;
    int rc = is_v6() ? sys_.setsockopt(sys_.self, fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value)
                     : sys_.setsockopt(sys_.self, fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
    return rc == 0 ? 0 : -errno_or(EINVAL);
}

void path_engine::bind_interface(int fd)
{
    if (plan_.interface[0] == '\0')
        return;
    // One byte less than the array is copied into a zeroed buffer, so the name is terminated
    // whatever the plan holds.
    char name[sizeof plan_.interface] = {};
    std::memcpy(name, plan_.interface, sizeof name - 1);
    errno = 0;
    // The first bind error is kept, and a later one does not replace it.
    if (sys_.setsockopt(sys_.self, fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) != 0 &&
        interface_error_ == 0)
        interface_error_ = errno_or(EINVAL);
}

void path_engine::look_up_source()
{
    // Connecting a UDP socket sends nothing; it makes the kernel choose a route and a local
    // address, which getsockname then reads. On failure source_ is left as it was and the run goes
    // on.
    int fd = sys_.socket(sys_.self, plan_.destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The interface error should speak for the sending socket, so whatever binding this temporary
    // one does to it is undone.
    int saved = interface_error_;
    bind_interface(fd);
    interface_error_ = saved;
    sockaddr_storage to = with_port(plan_.destination, kPathFirstPort);
    sockaddr_storage local{};
    if (sys_.connect(sys_.self, fd, reinterpret_cast<const sockaddr *>(&to), length_of(to)) == 0 &&
        sys_.getsockname(sys_.self, fd, &local) == 0 && local.ss_family == plan_.destination.ss_family)
        source_ = without_port(local);
    sys_.close(sys_.self, fd);
}

// Gives -1 after the end, although the descriptor stays open until the destructor.
int path_engine::receive_fd() const { return ended() ? -1 : receive_fd_; }

int path_engine::slot_index(int cycle, int hop) const
{
    // With a ring of 4 cycles and 30 hops, cycle 6 hop 3 lands at (5 % 4) * 30 + 2 = 32, the same
    // slot as cycle 2 hop 3. That is why readers of a slot compare its cycle as well.
    return ((cycle - 1) % ring_cycles_) * plan_.max_hop + hop - 1;
}

int path_engine::hop_limit() const
{
    // Zero in end_hop_ means the end is not known yet. take sets it and afterwards lowers it
    // alone, so if hop 12 shows the end first and hop 9 later, the limit becomes 9.
    return end_hop_ > 0 && end_hop_ < plan_.max_hop ? end_hop_ : plan_.max_hop;
}

// Probes leave in the order of their cycles and hops, and all wait equally
// long: the first one still out has the earliest deadline.
std::int64_t path_engine::oldest_deadline() const
{
    for (int c = oldest_cycle_; c >= 1 && c <= sending_cycle_; ++c) {
        const cycle_block &b = block(c);
        // The count spares a walk through the hops of a cycle with nothing outstanding.
        if (b.waiting == 0)
            continue;
        for (int hop = 1; hop <= plan_.max_hop; ++hop) {
            const probe_slot &s = slots_[slot_index(c, hop)];
            if (s.state == slot_state::waiting && s.cycle == c)
                return s.sent_us + plan_.wait_us;
        }
    }
    // No probe is out. The largest value lets callers compare without a special case.
    return INT64_MAX;
}

std::int64_t path_engine::next_wake_us() const
{
    if (ended())
        return -1;
    // The wake time is the earlier of the oldest deadline and the next send. With a deadline at
    // 9000 and a send booked for 7000 it is 7000.
    std::int64_t wake = oldest_deadline();
    std::int64_t send = -1;
    // In the middle of a cycle the next send is due at its booked time, or right now if nothing
    // has been booked yet. Between cycles it is the start of the next one.
    if (sending_cycle_ > 0 && block(sending_cycle_).sending)
        send = booked_us_ != kNoBooking ? booked_us_ : sys_.now_us(sys_.self);
    else if (sending_cycle_ < plan_.cycles)
        send = next_cycle_us_;
    if (send >= 0 && send < wake)
        wake = send;
    // Here -1 means there is no time to wait for.
    return wake == INT64_MAX ? -1 : wake;
}

void path_engine::on_readable()
{
    if (ended())
        return;
    // Reading comes before sending: an answer just read may lower the hop limit, and advance then
    // sends fewer probes.
    read_queued();
    advance();
}

void path_engine::on_time()
{
    if (ended())
        return;
    // A timer may fire while answers are already queued. They are read first, so that a probe
    // answered in time is not counted as silent.
    read_queued();
    advance();
}

void path_engine::stop()
{
    // Probes still out are dropped without a report.
    finish(path_end::stopped);
}

void path_engine::fail(int error)
{
    if (ended())
        return;
    error_ = error;
    finish(path_end::failed);
}

// Bounded like the probe engine's reads, so that a flood cannot hold a
// loop; but while a probe is past its deadline, everything that arrived by
// then is read now (its answer may be behind it). What is left in the
// socket arrived after the last datagram read: deadlines before that one's
// arrival are over, and so are all up to now once the socket is empty.
void path_engine::read_queued()
{
    // The smallest value stands for nothing read yet, so it compares as earlier than any deadline.
    std::int64_t last_arrival = INT64_MIN;
    bool drained = false;
    for (int read = 0; !ended(); ++read) {
        std::int64_t now = sys_.now_us(sys_.self);
        std::int64_t deadline = oldest_deadline();
        // With a deadline of 5000, a clock at 9000 and a last arrival of 4200, an answer in time
        // may still be queued, so reading goes on past the limit. Once a datagram that arrived at
        // 5100 has been read, it may stop.
        bool overdue = deadline <= now && last_arrival <= deadline;
        if (read >= kReadsPerStep && !overdue)
            break;
        sockaddr_storage from{};
        std::int64_t stamp = -1;
        errno = 0;
        long got = sys_.recvfrom(sys_.self, receive_fd_, room_.get(), room_size_, &from, &stamp);
        if (got < 0) {
            // An interrupted call is tried again, and counts towards the reads of this step.
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(errno_or(EIO));
            drained = true;
            break;
        }
        std::int64_t read_at = sys_.now_us(sys_.self);
        // A stamp counts if it is not negative and not later than the read itself. Otherwise the
        // clock was moved or no stamp came, and the time of reading stands in.
        std::int64_t arrived = stamp >= 0 && stamp <= read_at ? stamp : read_at;
        last_arrival = arrived;
        take(std::span<const unsigned char>(room_.get(), static_cast<std::size_t>(got)), from, arrived, read_at);
    }
    if (ended())
        return;
    if (drained)
        expire(sys_.now_us(sys_.self), true);
    else if (last_arrival != INT64_MIN)
        expire(last_arrival, false);
}

void path_engine::take(std::span<const unsigned char> datagram, const sockaddr_storage &from, std::int64_t arrived,
                       std::int64_t read_at)
{
    // Filled in piece by piece while matching, so it holds something usable only when match
    // returns true.
    match_result m;
    if (!match(datagram, from, m)) {
        ++skipped_;
        return;
    }
    const probe_slot &s = slot(m.cycle, m.hop);
    if (arrived < s.sent_us) {
        // An echo names its probe for the whole run: only a step of the wall
        // clock since the arrival puts it before the send, and the read is
        // sure. A UDP port names a slot, whose earlier probe it may answer.
        if (is_udp()) {
            ++skipped_;
            return;
        }
        arrived = read_at;
    }
    // Past its deadline: read before the deadline was seen, or after.
    if (s.state == slot_state::timed_out || arrived > s.sent_us + plan_.wait_us) {
        ++skipped_;
        // A late answer counts as skipped too, so late_ is a part of skipped_. The slot is left
        // alone: a probe still waiting is ended by expire, not here. An arrival exactly on the
        // deadline is in time.
        ++late_;
        return;
    }
    const path_report &r = m.report;
    probe_slot &kept = slot(m.cycle, m.hop);
    // From here the answer is kept in the slot, not reported. report_cycle passes it on when the
    // whole cycle is over.
    kept.rtt_us = static_cast<std::int32_t>(arrived - s.sent_us);
    kept.icmp_type = r.icmp_type;
    kept.icmp_code = r.icmp_code;
    kept.from_destination = same_host(r.answerer, plan_.destination);
    const bool unreachable = is_v6() ? r.icmp_type == kIcmp6Unreachable : r.icmp_type == kIcmpUnreachable;
    // An unreachable message from the destination itself means the probe got there, as a closed
    // UDP port does, so it is not marked unreachable.
    kept.unreachable = unreachable && !kept.from_destination;
    kept.family = r.answerer.ss_family;
    if (kept.family == AF_INET6)
        std::memcpy(kept.answerer, &as_in6(r.answerer).sin6_addr, 16);
    else
        std::memcpy(kept.answerer, &as_in(r.answerer).sin_addr, 4);
    // The path's end is known at once: the cycles under way stop there.
    if ((kept.from_destination || kept.unreachable) && (end_hop_ == 0 || m.hop < end_hop_))
        end_hop_ = m.hop;
    // This answer may have been the last one its cycle was waiting for, hence the settling right
    // after.
    probe_ended(m.cycle, m.hop, slot_state::answered);
    settle_cycles();
}

bool path_engine::match(std::span<const unsigned char> datagram, const sockaddr_storage &from, match_result &out)
{
    if (is_udp())
        return match_udp(datagram, from, out);
    return is_v6() ? match_echo6(datagram, from, out) : match_echo4(datagram, out);
}

bool path_engine::name_echo(std::uint16_t identifier, std::uint16_t sequence, match_result &out) const
{
    if (identifier != identifier_)
        return false;
    // Sequence 132 gives cycle (132 >> 6) + 1 = 3 and hop (132 & 63) + 1 = 5.
    const int cycle = (sequence >> kHopBits) + 1;
    const int hop = (sequence & (kPathMaxHops - 1)) + 1;
    // A cycle not begun yet, or a hop outside the plan, cannot be ours, and is refused before it
    // is used to index the slots.
    if (cycle > sending_cycle_ || hop > plan_.max_hop)
        return false;
    const probe_slot &s = slots_[slot_index(cycle, hop)];
    // An answered slot is refused, so a duplicate is skipped. A timed-out one is let through, so
    // that take can count the answer as late. The cycle must agree because a later cycle may have
    // taken the slot.
    if ((s.state != slot_state::waiting && s.state != slot_state::timed_out) || s.cycle != cycle)
        return false;
    out.cycle = cycle;
    out.hop = hop;
    return true;
}

bool path_engine::name_port(std::uint16_t source_port, std::uint16_t destination_port, match_result &out) const
{
    // The destination port alone names the slot. As an int the difference may go below zero for
    // lower ports, which the range check then catches.
    const int index = destination_port - kPathFirstPort;
    if (source_port != source_port_ || index < 0 || index >= ring_cycles_ * plan_.max_hop)
        return false;
    const probe_slot &s = slots_[index];
    if (s.state != slot_state::waiting && s.state != slot_state::timed_out)
        return false;
    // The port does not tell the cycle, so it comes from the slot's present holder. The hop
    // follows from the index: with 30 hops, index 32 is hop 32 % 30 + 1 = 3.
    out.cycle = s.cycle;
    out.hop = index % plan_.max_hop + 1;
    return true;
}

// The candidate identity is read from the answer, then the echo layer
// checks the whole answer against that probe as it checks any other.
bool path_engine::match_echo4(std::span<const unsigned char> datagram, match_result &out)
{
    icmp4_message message;
    if (!parse_icmp4(datagram, message))
        return false;
    std::span<const unsigned char> echo;
    if (message.type == icmp_echo_reply) {
        echo = message.icmp;
    } else {
        ipv4_quote quote;
        if (!parse_icmp4_error_quote(message, quote) || quote.protocol != kProtocolIcmp)
            return false;
        // An error quotes the probe that caused it, so the identifier and sequence are read from
        // the quoted echo header instead of the message's own.
        echo = quote.transport;
    }
    const std::uint16_t identifier = read16(echo, 4);
    const std::uint16_t sequence = read16(echo, 6);
    if (!name_echo(identifier, sequence, out))
        return false;
    echo_probe probe{as_in(plan_.destination).sin_addr, identifier, sequence, plan_.payload_size};
    echo_answer answer = classify_echo4(datagram, probe);
    if (answer.verdict == echo_verdict::skip)
        return false;
    // Replies must carry our payload back. Errors are exempt, as they may quote just the beginning
    // of the probe.
    if (answer.verdict == echo_verdict::reply &&
        !echoes_request(answer.message, std::span<const unsigned char>(request_.get(), request_size_), true))
        return false;
    out.report.answerer = ipv4_address(answer.source);
    out.report.icmp_type = answer.type;
    out.report.icmp_code = answer.code;
    return true;
}

bool path_engine::match_echo6(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                              match_result &out)
{
    // A raw ICMPv6 socket delivers the message without its IP header, so the answerer can be known
    // from the sender's address alone.
    if (from.ss_family != AF_INET6 || datagram.size() < echo_header_size)
        return false;
    std::span<const unsigned char> echo = datagram;
    if (datagram[0] != icmp6_echo_reply) {
        // An error has its own header, then the quoted IPv6 header, then the quoted echo header.
        // All three must be there before the fields at offsets 4 and 6 are read.
        if (datagram.size() < echo_header_size + ipv6_header_size + echo_header_size)
            return false;
        echo = datagram.subspan(echo_header_size + ipv6_header_size);
    }
    const std::uint16_t identifier = read16(echo, 4);
    const std::uint16_t sequence = read16(echo, 6);
    if (!name_echo(identifier, sequence, out))
        return false;
    echo6_probe probe{as_in6(plan_.destination).sin6_addr, identifier, sequence};
    echo_answer answer = diag::match_echo6(datagram, as_in6(from).sin6_addr, probe);
    if (answer.verdict == echo_verdict::skip)
        return false;
    if (answer.verdict == echo_verdict::reply &&
        !echoes_request(answer.message, std::span<const unsigned char>(request_.get(), request_size_), false))
        return false;
    out.report.answerer = without_port(from);
    out.report.icmp_type = answer.type;
    out.report.icmp_code = answer.code;
    return true;
}

bool path_engine::match_udp(std::span<const unsigned char> datagram, const sockaddr_storage &from,
                            match_result &out)
{
    std::span<const unsigned char> udp;
    if (!is_v6()) {
        icmp4_message message;
        ipv4_quote quote;
        // Besides the type, the quoted packet must be UDP and addressed to our destination. This
        // keeps out errors caused by other programs' traffic to other hosts.
        if (!parse_icmp4(datagram, message) ||
            (message.type != kIcmpUnreachable && message.type != kIcmpTimeExceeded) ||
            !parse_icmp4_error_quote(message, quote) || quote.protocol != kProtocolUdp ||
            quote.destination.s_addr != as_in(plan_.destination).sin_addr.s_addr)
            return false;
        udp = quote.transport;
        out.report.answerer = ipv4_address(message.source);
        out.report.icmp_type = message.type;
        out.report.icmp_code = message.code;
    } else {
        // Our probes carry no extension headers: the quote is the fixed
        // header, then the UDP header.
        if (from.ss_family != AF_INET6 || datagram.size() < echo_header_size + ipv6_header_size + kUdpHeader)
            return false;
        const std::uint8_t type = datagram[0];
        if (type != kIcmp6Unreachable && type != kIcmp6TimeExceeded)
            return false;
        auto quoted = datagram.subspan(echo_header_size);
        // Offsets in the fixed IPv6 header: the version is in the top half of byte 0, the next
        // header in byte 6 and the destination from byte 24.
        if ((quoted[0] >> 4) != 6 || quoted[6] != kProtocolUdp ||
            std::memcmp(quoted.data() + 24, &as_in6(plan_.destination).sin6_addr, sizeof(in6_addr)) != 0)
            return false;
        udp = quoted.subspan(ipv6_header_size);
        out.report.answerer = without_port(from);
        out.report.icmp_type = type;
        out.report.icmp_code = datagram[1];
    }
    // Matters for IPv4, where the quote may be shorter; the IPv6 branch has checked its size
    // already.
    if (udp.size() < kUdpHeader)
        return false;
    std::uint16_t source_port;
    // Copied without swapping, since source_port_ is also kept in network order. The destination
    // port is used as a number, so it goes through read16.
    std::memcpy(&source_port, udp.data(), sizeof source_port);
    return name_port(source_port, read16(udp, 2), out);
}

void path_engine::probe_ended(int cycle, int hop, slot_state how)
{
    probe_slot &s = slot(cycle, hop);
    // State and count must change together, and the probe must have been waiting, or the count
    // would drop below the truth. Callers run settle_cycles afterwards, so several probes can end
    // before anything is reported.
    s.state = how;
    --block(cycle).waiting;
}

// Every probe whose deadline is at or before `until` (before it, when not
// inclusive) has ended without an answer, in the order they left.
void path_engine::expire(std::int64_t until, bool inclusive)
{
    for (int c = oldest_cycle_; !ended() && c >= 1 && c <= sending_cycle_; ++c) {
        if (block(c).waiting == 0)
            continue;
        for (int hop = 1; hop <= plan_.max_hop && !ended(); ++hop) {
            probe_slot &s = slot(c, hop);
            if (s.state != slot_state::waiting || s.cycle != c)
                continue;
            const std::int64_t deadline = s.sent_us + plan_.wait_us;
            // Deadlines rise in sending order, so the first one not yet over ends the search.
            // Cycles completed on the way still have to be settled before returning.
            if (inclusive ? deadline > until : deadline >= until) {
                settle_cycles();
                return;
            }
            probe_ended(c, hop, slot_state::timed_out);
        }
    }
    settle_cycles();
}

// Cycles are over in order, each once its last probe has ended: then its
// probes are reported, hop by hop, and the cycle itself.
void path_engine::settle_cycles()
{
    while (!ended() && oldest_cycle_ <= sending_cycle_) {
        const cycle_block &b = block(oldest_cycle_);
        // An unfinished cycle holds back the later ones, even if they are complete, which keeps
        // the reports in cycle order.
        if (b.sending || b.waiting > 0)
            return;
        // The counter moves on before the reports go out, so a callback that asks the engine for
        // its state finds this cycle already over.
        report_cycle(oldest_cycle_++);
    }
    // Runs out when the last planned cycle has been reported, not when its last probe was sent.
    if (!ended() && oldest_cycle_ > plan_.cycles)
        finish(path_end::finished);
}

void path_engine::report_cycle(int cycle)
{
    for (int hop = 1; hop <= plan_.max_hop && !ended(); ++hop) {
        const probe_slot &s = slot(cycle, hop);
        // Hops beyond the path's end were not sent and have neither state, so they are left out
        // rather than reported as silent.
        if (s.cycle != cycle || (s.state != slot_state::answered && s.state != slot_state::timed_out))
            continue;
        path_report r;
        r.cycle = cycle;
        r.hop = hop;
        if (s.state == slot_state::timed_out) {
            r.event = path_event::timed_out;
        } else {
            r.event = path_event::answered;
            r.rtt_us = s.rtt_us;
            r.icmp_type = s.icmp_type;
            r.icmp_code = s.icmp_code;
            r.from_destination = s.from_destination;
            r.unreachable = s.unreachable;
            r.answerer.ss_family = s.family;
            if (s.family == AF_INET6)
                std::memcpy(&reinterpret_cast<sockaddr_in6 &>(r.answerer).sin6_addr, s.answerer, 16);
            else
                std::memcpy(&reinterpret_cast<sockaddr_in &>(r.answerer).sin_addr, s.answerer, 4);
        }
        report(r);
    }
    // The callback may have stopped the run during the hop reports; the end of the cycle is then
    // not announced.
    if (ended())
        return;
    path_report r;
    r.event = path_event::cycle_over;
    r.cycle = cycle;
    report(r);
}

void path_engine::advance()
{
    // Each pass does one thing: begins a cycle, closes the sending of one, or sends a probe. It
    // returns when the next thing has to wait, and next_wake_us tells until when.
    while (!ended()) {
        const std::int64_t now = sys_.now_us(sys_.self);
        const bool sending = sending_cycle_ > 0 && block(sending_cycle_).sending;
        if (!sending) {
            if (sending_cycle_ >= plan_.cycles || now < next_cycle_us_ || !begin_cycle(now))
                return;
            continue;
        }
        cycle_block &b = block(sending_cycle_);
        // The limit is asked for again before each probe, so an answer that shows the path's end
        // shortens the cycle being sent.
        if (b.next_hop > hop_limit()) {
            b.sending = false;
            settle_cycles();
            continue;
        }
        // Either the booked time has not come, and the same hop is tried on the next step, or the
        // send failed and the run has ended.
        if (!cleared_to_send(now) || !send_probe(sending_cycle_, b.next_hop))
            return;
        ++b.next_hop;
    }
}

// The next cycle takes its block of the ring; a probe of the cycle that
// held it and still waits has ended (see the header).
bool path_engine::begin_cycle(std::int64_t now)
{
    const int cycle = sending_cycle_ + 1;
    cycle_block &b = block(cycle);
    // With a ring of 4, cycle 5 takes the block of cycle 1. If that one still waits, its probes
    // are ended now, ahead of their deadlines, because their slots are about to be cleared.
    if (b.cycle != 0 && b.waiting > 0) {
        const int old = b.cycle;
        for (int hop = 1; hop <= plan_.max_hop && !ended(); ++hop) {
            probe_slot &s = slot(old, hop);
            if (s.state != slot_state::waiting || s.cycle != old)
                continue;
            probe_ended(old, hop, slot_state::timed_out);
        }
        // Must come before the block is overwritten, since the old cycle's reports are read from
        // these slots.
        settle_cycles();
        if (ended())
            return false;
    }
    b = cycle_block{cycle, 1, 0, true};
    for (int hop = 1; hop <= plan_.max_hop; ++hop) {
        // Clearing the state keeps an answer to the earlier cycle from matching a slot whose new
        // probe has not been sent.
        slot(cycle, hop) = probe_slot{};
        slot(cycle, hop).cycle = cycle;
    }
    sending_cycle_ = cycle;
    // On the run's own grid, so that cycles keep their spacing; one that
    // started late does not bring the next one forward.
    next_cycle_us_ += plan_.interval_us;
    // With an interval of 1000, a cycle due at 5000 but begun at 5400 leaves the next at 6000.
    // Begun at 6300, the next would lie in the past, so it is due at once and the grid continues
    // from there.
    if (next_cycle_us_ < now)
        next_cycle_us_ = now;
    return true;
}

bool path_engine::cleared_to_send(std::int64_t now)
{
    // A probe is booked once, however often advance asks before its time comes; booking again
    // would charge the budgets twice.
    if (booked_us_ == kNoBooking) {
        std::int64_t at = budget_.earliest_us(now);
        if (plan_.shared_budget) {
            std::int64_t shared = plan_.shared_budget->earliest_us(now);
            // The later of the two times satisfies both budgets, and both are booked for it: 2000
            // from our own and 2600 from the shared one gives 2600.
            at = shared > at ? shared : at;
            plan_.shared_budget->book(at, datagram_size());
        }
        budget_.book(at, datagram_size());
        booked_us_ = at;
    }
    if (now < booked_us_)
        return false;
    // Cleared when used. If the hop limit falls while a booking is open, the booking stays and
    // serves the first probe of the next cycle.
    booked_us_ = kNoBooking;
    return true;
}

bool path_engine::send_probe(int cycle, int hop)
{
    errno = 0;
    // The socket keeps its hop limit, so it is set only when it differs from the last one.
    // current_ttl_ changes after the call has succeeded, so it matches what the socket holds.
    if (current_ttl_ != hop) {
        int rc = is_v6() ? sys_.setsockopt(sys_.self, send_fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hop, sizeof hop)
                         : sys_.setsockopt(sys_.self, send_fd_, IPPROTO_IP, IP_TTL, &hop, sizeof hop);
        if (rc != 0) {
            send_failed(cycle, hop, errno_or(EIO));
            return false;
        }
        current_ttl_ = hop;
    }
    const int index = slot_index(cycle, hop);
    probe_slot &s = slots_[index];
    long sent;
    errno = 0;
    if (!is_udp()) {
        std::span<unsigned char> out(request_.get(), request_size_);
        // The payload lies in the same buffer, already in place from make_payload; what changes
        // between probes is the header.
        auto payload = std::span<const unsigned char>(out).subspan(echo_header_size);
        const std::uint16_t sequence = sequence_of(cycle, hop);
        auto request = is_v6() ? build_echo6_request(out, identifier_, sequence, payload)
                               : build_echo_request(out, identifier_, sequence, payload);
        // Taken right before the send, so that building the request is not part of the round trip.
        s.sent_us = sys_.now_us(sys_.self);
        sent = sys_.sendto(sys_.self, send_fd_, request.data(), request.size(),
                           reinterpret_cast<const sockaddr *>(&plan_.destination), length_of(plan_.destination));
    } else {
        // The slot's index is carried in the destination port, which errors quote back; name_port
        // turns it into the slot again.
        sockaddr_storage to = with_port(plan_.destination, static_cast<std::uint16_t>(kPathFirstPort + index));
        s.sent_us = sys_.now_us(sys_.self);
        sent = sys_.sendto(sys_.self, send_fd_, request_.get(), request_size_, reinterpret_cast<const sockaddr *>(&to),
                           length_of(to));
    }
    // Sending 0 bytes is a success for a UDP probe with an empty payload, but an echo request has
    // at least its header.
    if (sent < 0 || (!is_udp() && sent == 0)) {
        send_failed(cycle, hop, errno_or(EIO));
        return false;
    }
    if (is_udp() && source_port_ == 0) {
        // The kernel chose the port at the first send; every answer quotes it.
        sockaddr_storage local{};
        // Without the port no answer could be matched, so failing to learn it ends the run like a
        // failed send.
        if (sys_.getsockname(sys_.self, send_fd_, &local) != 0) {
            send_failed(cycle, hop, errno_or(EIO));
            return false;
        }
        source_port_ = local.ss_family == AF_INET6 ? as_in6(local).sin6_port : as_in(local).sin_port;
    }
    // The slot starts waiting only after the send went through, so a failed one is not later
    // reported as timed out.
    s.state = slot_state::waiting;
    ++block(cycle).waiting;
    ++sent_;
    return true;
}

void path_engine::send_failed(int cycle, int hop, int error)
{
    send_error_ = error;
    error_ = error;
    // The run is ended before the callback hears of it, so the callback finds the engine ended and
    // both error fields set.
    finish(path_end::failed);
    path_report r;
    r.event = path_event::send_failed;
    r.cycle = cycle;
    r.hop = hop;
    r.error = error;
    if (report_)
        report_(context_, r);
}

void path_engine::report(const path_report &r)
{
    if (report_)
        report_(context_, r);
}

void path_engine::finish(path_end end)
{
    // The first end stands: stopping a run that has failed leaves it failed.
    if (ended())
        return;
    end_ = end;
}

} // namespace diag
