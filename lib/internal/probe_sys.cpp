// The kernel's side of the probe engine's system-call table.
#include "diag/probe_sys.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace diag {

namespace {

std::int64_t us_of(const timespec &t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

std::int64_t clock_us(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return us_of(now);
}

// Adapts the kernel's socket, clock and poll calls to the table of function pointers the probe
// engine works through. The adapters ignore their leading context argument, so the table holds
// null for it. Failed socket calls return -1 and leave errno for the caller.
int real_socket(void *, int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

int real_setsockopt(void *, int fd, int level, int name, const void *value, socklen_t length)
{
    return ::setsockopt(fd, level, name, value, length);
}

int real_connect(void *, int fd, const sockaddr *to, socklen_t length) { return ::connect(fd, to, length); }

int real_getsockname(void *, int fd, sockaddr_storage *address)
{
    socklen_t length = sizeof *address;
    return ::getsockname(fd, reinterpret_cast<sockaddr *>(address), &length);
}

long real_sendto(void *, int fd, const void *data, std::size_t size, const sockaddr *to, socklen_t length)
{
    return static_cast<long>(::sendto(fd, data, size, 0, to, length));
}

// The arrival stamp that SO_TIMESTAMPNS asks for (the engine sets it on its
// receiving socket). SCM_TIMESTAMPNS and struct timespec are the C
// library's own pair: where a 32-bit build has a 64-bit time_t (glibc with
// _TIME_BITS=64, musl 1.2) both name the 64-bit record (SO_TIMESTAMPNS_NEW),
// and the library itself falls back to the old one, converting it, on a
// kernel before 5.1; elsewhere both are the old record. A datagram without
// the record (an emulator or kernel that does not stamp) has none.
std::int64_t arrival_of(msghdr &message)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        if (stamp.tv_sec == 0 && stamp.tv_nsec == 0)
            return -1;
        std::int64_t real_now = clock_us(CLOCK_REALTIME);
        return monotonic_arrival_us(us_of(stamp), real_now, clock_us(CLOCK_MONOTONIC));
    }
    return -1;
}

long real_recvfrom(void *, int fd, void *room, std::size_t size, sockaddr_storage *from, std::int64_t *arrived_us)
{
    iovec data{room, size};
    // One stamp is the only record the engine's sockets ask for; anything
    // more is cut (MSG_CTRUNC) and not looked at.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = sizeof *from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    from->ss_family = 0;
    *arrived_us = -1;
    long got = static_cast<long>(::recvmsg(fd, &message, MSG_DONTWAIT));
    if (got >= 0)
        *arrived_us = arrival_of(message);
    return got;
}

int real_close(void *, int fd) { return ::close(fd); }

std::int64_t real_now_us(void *) { return clock_us(CLOCK_MONOTONIC); }

int real_wait_readable(void *, int fd, int timeout_ms)
{
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeout_ms);
    // POLLERR or POLLHUP also counts as ready; 0 means the timeout passed.
    return ready > 0 ? 1 : ready;
}

// Initialised by position, so the order must match the members of probe_sys.
const probe_sys kReal{nullptr,      real_socket,   real_setsockopt, real_connect,
                      real_getsockname, real_sendto, real_recvfrom,   real_close,
                      real_now_us,  real_wait_readable};

} // namespace

const probe_sys &real_probe_sys() { return kReal; }

std::int64_t monotonic_arrival_us(std::int64_t stamp_real_us, std::int64_t real_now_us, std::int64_t monotonic_now_us)
{
    std::int64_t age = real_now_us - stamp_real_us;
    if (age < 0)
        age = 0;
    std::int64_t arrival = monotonic_now_us - age;
    return arrival < 0 ? 0 : arrival;
}

} // namespace diag
