#include "wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ubus_wire {

namespace {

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

// Keeps the first fd of a message, closes every other one that arrived.
void keep_received_fds(msghdr &mh, ubus_rx_state &rx, bool want)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
            if (want && rx.fd < 0)
                rx.fd = fd;
            else
                close_fd(fd);
        }
    }
}

// Source reading from a socket: the header bytes with recvmsg (they may carry
// an fd), the rest with plain recv, which makes the kernel discard any fd
// riding on body bytes.
struct socket_source {
    int sock;
    ssize_t read(ubus_rx_state &rx, uint8_t *buf, size_t len, bool header)
    {
        for (;;) {
            ssize_t n;
            if (header) {
                iovec iov{buf, len};
                alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 8)];
                msghdr mh{};
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = cbuf;
                mh.msg_controllen = sizeof(cbuf);
                n = ::recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
                if (n >= 0)
                    keep_received_fds(mh, rx, rx.prefix_len == 0 && n > 0);
            } else {
                n = ::recv(sock, buf, len, MSG_DONTWAIT);
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }
};

struct memory_source {
    const uint8_t *data;
    size_t len;
    size_t used = 0;
    ssize_t read(ubus_rx_state &, uint8_t *buf, size_t want, bool)
    {
        size_t n = len - used < want ? len - used : want;
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        std::memcpy(buf, data + used, n);
        used += n;
        return (ssize_t)n;
    }
};

rx_status read_error()
{
    return errno == EAGAIN || errno == EWOULDBLOCK ? rx_status::again : rx_status::failed;
}

template <typename Source> rx_status receive_from(ubus_rx_state &rx, Source &src, message &out)
{
    // A short read has emptied the socket: asking again would only be told
    // so, the loop reports the rest.
    if (rx.prefix_len < UBUS_MSG_PREFIX_LEN) {
        ssize_t n = src.read(rx, rx.prefix + rx.prefix_len, UBUS_MSG_PREFIX_LEN - rx.prefix_len, true);
        if (n < 0)
            return read_error();
        if (n == 0)
            return rx_status::closed;
        rx.prefix_len += (uint32_t)n;
        if (rx.prefix_len < UBUS_MSG_PREFIX_LEN)
            return rx_status::again;
    }
    if (!rx.body) {
        uint32_t blob_len = load_be32(rx.prefix + header_len) & BLOB_ATTR_LEN_MASK;
        if (blob_len < sizeof(blob_attr) || blob_len > UBUS_MAX_MSGLEN)
            return rx_status::invalid;
        rx.body = static_cast<uint8_t *>(std::malloc(blob_len));
        if (!rx.body)
            return rx_status::failed;
        std::memcpy(rx.body, rx.prefix + header_len, sizeof(blob_attr));
        rx.body_len = blob_len;
        rx.body_have = sizeof(blob_attr);
    }
    if (rx.body_have < rx.body_len) {
        ssize_t n = src.read(rx, rx.body + rx.body_have, rx.body_len - rx.body_have, false);
        if (n < 0)
            return read_error();
        if (n == 0)
            return rx_status::closed;
        rx.body_have += (uint32_t)n;
        if (rx.body_have < rx.body_len)
            return rx_status::again;
    }
    out.hdr = decode_header(rx.prefix);
    out.blob = reinterpret_cast<blob_attr *>(rx.body);
    out.fd = rx.fd;
    rx.body = nullptr;
    rx.body_len = rx.body_have = 0;
    rx.prefix_len = 0;
    rx.fd = -1;
    return rx_status::complete;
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

bool wait_writable(int sock, int timeout_ms)
{
    pollfd p{sock, POLLOUT, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && (p.revents & POLLOUT);
    }
}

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
    std::memset(&rx, 0, sizeof(rx));
    rx.fd = -1;
}

void rx_reset(ubus_rx_state &rx)
{
    std::free(rx.body);
    close_fd(rx.fd);
    rx_init(rx);
}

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

void parse_attrs(const blob_attr *blob, attr_table &tb)
{
    std::memset(tb, 0, sizeof(tb));
    blob_parse(const_cast<blob_attr *>(blob), tb, attr_info, UBUS_ATTR_MAX);
}

int send_message(int sock, const header &h, const blob_attr *blob, int fd, int timeout_ms)
{
    uint8_t hdr[header_len];
    encode_header(hdr, h);
    size_t total = wire_len(blob);
    size_t sent = 0;
    while (sent < total) {
        iovec iov[2];
        int n_iov = 0;
        if (sent < header_len) {
            iov[n_iov++] = {hdr + sent, header_len - sent};
            iov[n_iov++] = {const_cast<blob_attr *>(blob), blob_raw_len(blob)};
        } else {
            iov[n_iov++] = {reinterpret_cast<uint8_t *>(const_cast<blob_attr *>(blob)) + (sent - header_len),
                            total - sent};
        }
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)n_iov;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
        // The fd rides on the sendmsg that carries the header's first byte.
        if (fd >= 0 && sent == 0) {
            mh.msg_control = cbuf;
            mh.msg_controllen = sizeof(cbuf);
            cmsghdr *c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        ssize_t n = ::sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(sock, timeout_ms))
                continue;
            return UBUS_STATUS_CONNECTION_FAILED;
        }
        sent += (size_t)n;
    }
    return UBUS_STATUS_OK;
}

} // namespace ubus_wire
