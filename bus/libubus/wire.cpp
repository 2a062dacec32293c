#include "wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ubus_wire {

namespace {

// A long message's allocation starts at this and doubles as it arrives.
constexpr uint32_t body_first_room = 64 * 1024;

uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void close_fd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Length of the message blob a 12-byte prefix announces; 0 when no sender
// may announce it (the connection is dropped for it).
uint32_t announced_blob_len(const uint8_t *prefix)
{
    uint32_t len = load_be32(prefix + header_len) & BLOB_ATTR_LEN_MASK;
    return len < sizeof(blob_attr) || len > UBUS_MAX_MSGLEN ? 0 : len;
}

// Source reading from a socket. Every read is a recvmsg, so a descriptor is
// seen whichever bytes it rides on; the first one is handed back, any other
// closed.
struct socket_source {
    int sock;
    ssize_t read(iovec *iov, int n_iov, int &fd)
    {
        for (;;) {
            alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 8)];
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = (size_t)n_iov;
            mh.msg_control = cbuf;
            mh.msg_controllen = sizeof(cbuf);
            ssize_t n = ::recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return n;
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; i++) {
                    int got;
                    std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(got));
                    if (fd < 0)
                        fd = got;
                    else
                        close_fd(got);
                }
            }
            return n;
        }
    }
};

struct memory_source {
    const uint8_t *data;
    size_t len;
    size_t used = 0;
    ssize_t read(iovec *iov, int n_iov, int &)
    {
        size_t n = 0;
        for (int i = 0; i < n_iov && used < len; i++) {
            size_t part = len - used < iov[i].iov_len ? len - used : iov[i].iov_len;
            std::memcpy(iov[i].iov_base, data + used, part);
            used += part;
            n += part;
        }
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        return (ssize_t)n;
    }
};

rx_status read_error()
{
    return errno == EAGAIN || errno == EWOULDBLOCK ? rx_status::again : rx_status::failed;
}

// Stream offset of buf[i]. While a long message is being read into its own
// allocation, buf only ever holds what follows it.
uint32_t stream_offset(const ubus_rx_state &rx, uint32_t i)
{
    if (rx.body)
        return rx.pos + (uint32_t)header_len + rx.body_len + i;
    return rx.pos + (i - rx.start);
}

// The descriptor of the message starting at stream offset at, or -1.
// Descriptors of messages already taken cannot be left over; should one
// be, it is closed rather than given to the wrong message.
int claim_fd(ubus_rx_state &rx, uint32_t at)
{
    while (rx.fd[0] >= 0 && (int32_t)(rx.fd_at[0] - at) <= 0) {
        int fd = rx.fd[0];
        bool mine = rx.fd_at[0] == at;
        rx.fd[0] = rx.fd[1];
        rx.fd_at[0] = rx.fd_at[1];
        rx.fd[1] = -1;
        if (mine)
            return fd;
        close_fd(fd);
    }
    return -1;
}

// A sender puts a descriptor on the write that starts with the header of its
// message, and the kernel ends a read with the bytes of such a write: so the
// descriptor belongs to the last message whose header starts within the
// bytes this read put at buf[from, end). None starting there means it rode
// on the rest of a message already begun, and it is closed. A message keeps
// the first descriptor it came with. Two places are enough: before a read
// at most one message is begun and not complete, and a read brings one.
void attribute_fd(ubus_rx_state &rx, uint32_t from, int fd)
{
    bool found = false;
    uint32_t owner = 0;
    uint32_t p = rx.body ? 0 : rx.start;
    while (p < rx.end) {
        if (p >= from) {
            owner = p;
            found = true;
        }
        if (rx.end - p < UBUS_MSG_PREFIX_LEN)
            break;
        uint32_t len = announced_blob_len(rx.buf + p);
        if (!len)
            break;
        p += (uint32_t)header_len + len;
    }
    uint32_t at = stream_offset(rx, owner);
    if (!found || (rx.fd[0] >= 0 && rx.fd_at[0] == at) || rx.fd[1] >= 0) {
        close_fd(fd);
        return;
    }
    int slot = rx.fd[0] >= 0;
    rx.fd[slot] = fd;
    rx.fd_at[slot] = at;
}

// Whether the next message can be taken (or refused) without reading.
bool buffered(const ubus_rx_state &rx)
{
    if (rx.body)
        return rx.body_have == rx.body_len;
    uint32_t have = rx.end - rx.start;
    if (have < UBUS_MSG_PREFIX_LEN)
        return false;
    uint32_t len = announced_blob_len(rx.buf + rx.start);
    return !len || have >= header_len + len;
}

// Reads once, as much as there is room for: the rest of a long message and
// whatever follows it, or the rest of a short one and whatever follows.
// complete when bytes arrived.
template <typename Source> rx_status read_once(ubus_rx_state &rx, Source &src)
{
    if (!rx.body && rx.end - rx.start >= UBUS_MSG_PREFIX_LEN) {
        // Longer than buf: the rest is read straight into its allocation.
        const uint8_t *p = rx.buf + rx.start;
        uint32_t len = announced_blob_len(p);
        uint32_t have = rx.end - rx.start;
        if (header_len + len > sizeof(rx.buf)) {
            uint32_t room = len < body_first_room ? len : body_first_room;
            rx.body = static_cast<uint8_t *>(std::malloc(room));
            if (!rx.body)
                return rx_status::failed;
            std::memcpy(rx.head, p, header_len);
            std::memcpy(rx.body, p + header_len, have - header_len);
            rx.body_len = len;
            rx.body_room = room;
            rx.body_have = have - (uint32_t)header_len;
            rx.start = rx.end = 0;
        }
    }
    // The header's length is only a claim: the allocation doubles as the
    // bytes come, so memory follows what has arrived.
    if (rx.body && rx.body_have == rx.body_room && rx.body_room < rx.body_len) {
        uint32_t room = rx.body_len - rx.body_room < rx.body_room ? rx.body_len : 2 * rx.body_room;
        auto *grown = static_cast<uint8_t *>(std::realloc(rx.body, room));
        if (!grown)
            return rx_status::failed;
        rx.body = grown;
        rx.body_room = room;
    }
    if (!rx.body && rx.start > 0) {
        std::memmove(rx.buf, rx.buf + rx.start, rx.end - rx.start);
        rx.end -= rx.start;
        rx.start = 0;
    }
    iovec iov[2];
    int n_iov = 0;
    if (rx.body)
        iov[n_iov++] = {rx.body + rx.body_have, rx.body_room - rx.body_have};
    // What follows the message is read with its last part only.
    if (!rx.body || rx.body_room == rx.body_len)
        iov[n_iov++] = {rx.buf + rx.end, sizeof(rx.buf) - rx.end};
    int fd = -1;
    ssize_t n = src.read(iov, n_iov, fd);
    if (n <= 0) {
        close_fd(fd);
        return n < 0 ? read_error() : rx_status::closed;
    }
    uint32_t got = (uint32_t)n;
    if (rx.body) {
        uint32_t to_body = rx.body_room - rx.body_have < got ? rx.body_room - rx.body_have : got;
        rx.body_have += to_body;
        got -= to_body;
    }
    uint32_t from = rx.end;
    rx.end += got;
    if (fd >= 0)
        attribute_fd(rx, from, fd);
    return rx_status::complete;
}

// Takes the first message from what has been read, if it is complete.
rx_status take(ubus_rx_state &rx, message &out)
{
    if (rx.body) {
        if (rx.body_have < rx.body_len)
            return rx_status::again;
        out.hdr = decode_header(rx.head);
        out.blob = reinterpret_cast<blob_attr *>(rx.body);
        out.fd = claim_fd(rx, rx.pos);
        rx.pos += (uint32_t)header_len + rx.body_len;
        rx.body = nullptr;
        rx.body_len = rx.body_have = rx.body_room = 0;
        return rx_status::complete;
    }
    uint32_t have = rx.end - rx.start;
    if (have < UBUS_MSG_PREFIX_LEN)
        return rx_status::again;
    const uint8_t *p = rx.buf + rx.start;
    uint32_t len = announced_blob_len(p);
    if (!len)
        return rx_status::invalid;
    uint32_t total = (uint32_t)header_len + len;
    if (have < total)
        return rx_status::again;
    auto *blob = static_cast<uint8_t *>(std::malloc(len));
    if (!blob)
        return rx_status::failed;
    std::memcpy(blob, p + header_len, len);
    out.hdr = decode_header(p);
    out.blob = reinterpret_cast<blob_attr *>(blob);
    out.fd = claim_fd(rx, rx.pos);
    rx.pos += total;
    rx.start += total;
    if (rx.start == rx.end)
        rx.start = rx.end = 0;
    return rx_status::complete;
}

template <typename Source> rx_status receive_from(ubus_rx_state &rx, Source &src, message &out)
{
    if (!buffered(rx)) {
        rx_status st = read_once(rx, src);
        if (st != rx_status::complete)
            return st;
    }
    return take(rx, out);
}

const blob_attr_info attr_info[UBUS_ATTR_MAX] = {
    /* UNSPEC */ {},
    /* STATUS */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* OBJPATH */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJID */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* METHOD */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJTYPE */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* SIGNATURE */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* DATA */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* TARGET */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* ACTIVE */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* NO_REPLY */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* SUBSCRIBERS */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* USER */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* GROUP */ {BLOB_ATTR_STRING, 0, 0, nullptr},
};

} // namespace

void encode_header(uint8_t *out, const header &h)
{
    out[0] = h.version;
    out[1] = h.type;
    out[2] = (uint8_t)(h.seq >> 8);
    out[3] = (uint8_t)h.seq;
    store_be32(out + 4, h.peer);
}

header decode_header(const uint8_t *in)
{
    header h;
    h.version = in[0];
    h.type = in[1];
    h.seq = (uint16_t)(in[2] << 8 | in[3]);
    h.peer = load_be32(in + 4);
    return h;
}

void attach_fd(msghdr &mh, fd_control &ctl, int fd)
{
    mh.msg_control = ctl.buf;
    mh.msg_controllen = sizeof ctl.buf;
    cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

void message_release(message &m)
{
    std::free(m.blob);
    m.blob = nullptr;
    close_fd(m.fd);
    m.fd = -1;
}

message message_take(message &m)
{
    message out = m;
    m.blob = nullptr;
    m.fd = -1;
    return out;
}

void rx_init(ubus_rx_state &rx)
{
    rx.start = rx.end = rx.pos = 0;
    rx.body = nullptr;
    rx.body_len = rx.body_have = rx.body_room = 0;
    rx.fd[0] = rx.fd[1] = -1;
}

void rx_reset(ubus_rx_state &rx)
{
    std::free(rx.body);
    close_fd(rx.fd[0]);
    close_fd(rx.fd[1]);
    rx_init(rx);
}

bool rx_buffered(const ubus_rx_state &rx) { return buffered(rx); }

size_t rx_held(const ubus_rx_state &rx) { return (rx.end - rx.start) + (rx.body ? rx.body_room : 0); }

rx_status receive(ubus_rx_state &rx, int sock, message &out)
{
    socket_source src{sock};
    return receive_from(rx, src, out);
}

rx_status receive_bytes(ubus_rx_state &rx, const uint8_t *data, size_t len, size_t &consumed, message &out)
{
    memory_source src{data, len};
    rx_status st = receive_from(rx, src, out);
    consumed = src.used;
    return st;
}

bool attrs_well_formed(const blob_attr *blob)
{
    size_t rem = blob_len(blob);
    auto *p = static_cast<const uint8_t *>(blob_data(blob));
    while (rem > 0) {
        if (rem < sizeof(blob_attr))
            return false;
        auto *attr = reinterpret_cast<const blob_attr *>(p);
        size_t raw = blob_raw_len(attr);
        if (raw < sizeof(blob_attr) || raw > rem)
            return false;
        size_t step = blob_pad_len(attr) < rem ? blob_pad_len(attr) : rem;
        p += step;
        rem -= step;
    }
    return true;
}

// What blob_parse does with attr_info, in one pass without calls: every
// message goes through it, often more than once.
void parse_attrs(const blob_attr *blob, attr_table &tb)
{
    std::memset(tb, 0, sizeof(tb));
    size_t rem = blob_len(blob);
    auto *p = static_cast<const uint8_t *>(blob_data(blob));
    while (rem >= sizeof(blob_attr)) {
        auto *attr = reinterpret_cast<const blob_attr *>(p);
        uint32_t id_len = load_be32(p);
        size_t raw = id_len & BLOB_ATTR_LEN_MASK;
        if (raw < sizeof(blob_attr) || raw > rem)
            break;
        unsigned int id = (id_len & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
        size_t len = raw - sizeof(blob_attr);
        if (id < UBUS_ATTR_MAX) {
            bool ok;
            switch (attr_info[id].type) {
            case BLOB_ATTR_INT8: ok = len == 1; break;
            case BLOB_ATTR_INT32: ok = len == 4; break;
            case BLOB_ATTR_STRING: ok = len >= 1 && p[raw - 1] == '\0'; break;
            default: ok = true; break;
            }
            if (ok)
                tb[id] = const_cast<blob_attr *>(attr);
        }
        size_t step = (raw + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
        if (step >= rem)
            break;
        p += step;
        rem -= step;
    }
}

ssize_t send_pieces(int sock, iovec *iov, int n_iov, int fd)
{
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)n_iov;
    fd_control ctl;
    if (fd >= 0)
        attach_fd(mh, ctl, fd);
    for (;;) {
        ssize_t n = ::sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

} // namespace ubus_wire
