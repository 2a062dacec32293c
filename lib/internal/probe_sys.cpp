// The kernel's side of the probe engine's system-call table.
#include "diag/probe_sys.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace diag {

namespace {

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

long real_recvfrom(void *, int fd, void *room, std::size_t size, sockaddr_storage *from)
{
    socklen_t length = sizeof *from;
    // Cleared first, so a receive that fills in no address cannot leave an earlier sender's family
    // behind.
    from->ss_family = 0;
    // With MSG_DONTWAIT an empty queue gives -1 and EAGAIN instead of blocking.
    return static_cast<long>(
        ::recvfrom(fd, room, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &length));
}

int real_close(void *, int fd) { return ::close(fd); }

std::int64_t real_now_us(void *)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so a 32-bit time_t cannot overflow; 2 s and 500000 ns give
    // 2000500.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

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

} // namespace diag
