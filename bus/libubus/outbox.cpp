// What this client sends the broker: written at once while the socket takes
// it, and what it does not take queued and written as the loop finds room.
// A send never waits for the broker, so a broker that is slow to read (busy
// with others) costs a client memory for a while, never its connection or
// its loop; only a hard write error ends the connection.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct ubus_tx_chunk {
    ubus_tx_chunk *next;
    size_t len;
    size_t off; // written so far
    int fd;     // rides on the chunk's first byte, then closed
    uint8_t data[];
};

namespace ubus_client {

namespace {

// Chunks joined into one sendmsg.
constexpr int gather_max = 16;

void close_fd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Room in the socket is watched for only while something waits for it.
void watch_for_room(ubus_context *ctx, bool on)
{
    if (!ctx->sock.registered)
        return;
    unsigned int flags = ctx->sock.flags;
    unsigned int want = on ? flags | ULOOP_WRITE : flags & ~ULOOP_WRITE;
    if (want != flags)
        uloop_fd_add(&ctx->sock, want);
}

// The pieces of the messages after the first skip bytes; their count.
int pieces_of(const ubus_wire::outgoing *msgs, int n, uint8_t (*hdrs)[ubus_wire::header_len], size_t skip,
              iovec *iov)
{
    int n_iov = 0;
    for (int i = 0; i < n; i++) {
        ubus_wire::encode_header(hdrs[i], msgs[i].h);
        iovec parts[2] = {{hdrs[i], ubus_wire::header_len},
                          {const_cast<blob_attr *>(msgs[i].blob), blob_raw_len(msgs[i].blob)}};
        for (iovec &p : parts) {
            if (skip >= p.iov_len) {
                skip -= p.iov_len;
                continue;
            }
            iov[n_iov++] = {static_cast<uint8_t *>(p.iov_base) + skip, p.iov_len - skip};
            skip = 0;
        }
    }
    return n_iov;
}

// Writes what the socket takes of the messages now: the bytes written, or
// -1 on a hard error. A short write means the socket is full.
ssize_t write_now(int sock, const ubus_wire::outgoing *msgs, int n, size_t total, int fd)
{
    uint8_t hdrs[ubus_wire::outgoing_max][ubus_wire::header_len];
    iovec iov[2 * ubus_wire::outgoing_max];
    size_t written = 0;
    while (written < total) {
        int n_iov = pieces_of(msgs, n, hdrs, written, iov);
        ssize_t sent = ubus_wire::send_pieces(sock, iov, n_iov, written == 0 ? fd : -1);
        if (sent < 0)
            return -1;
        written += (size_t)sent;
        if (sent == 0 || written < total)
            break;
    }
    return (ssize_t)written;
}

ubus_tx_chunk *chunk_of(const ubus_wire::outgoing *msgs, int n, size_t total, size_t skip)
{
    auto *t = static_cast<ubus_tx_chunk *>(std::malloc(sizeof(ubus_tx_chunk) + total - skip));
    if (!t)
        return nullptr;
    uint8_t hdrs[ubus_wire::outgoing_max][ubus_wire::header_len];
    iovec iov[2 * ubus_wire::outgoing_max];
    int n_iov = pieces_of(msgs, n, hdrs, skip, iov);
    size_t at = 0;
    for (int i = 0; i < n_iov; i++) {
        std::memcpy(t->data + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    t->next = nullptr;
    t->len = at;
    t->off = 0;
    t->fd = -1;
    return t;
}

void append(ubus_context *ctx, ubus_tx_chunk *t)
{
    if (ctx->tx_tail)
        ctx->tx_tail->next = t;
    else
        ctx->tx_head = t;
    ctx->tx_tail = t;
    ctx->tx_bytes += t->len;
    watch_for_room(ctx, true);
}

// Writes queued chunks from the head, several per sendmsg; a chunk with a
// descriptor starts a write of its own and ends it. false on a hard error.
bool write_queue(ubus_context *ctx)
{
    while (ubus_tx_chunk *head = ctx->tx_head) {
        iovec iov[gather_max];
        int n_iov = 0;
        int fd = -1;
        size_t want = 0;
        for (ubus_tx_chunk *t = head; t && n_iov < gather_max; t = t->next) {
            if (t->fd >= 0 && n_iov > 0)
                break;
            iov[n_iov++] = {t->data + t->off, t->len - t->off};
            want += t->len - t->off;
            if (t->fd >= 0) {
                fd = t->fd;
                break;
            }
        }
        ssize_t n = ubus_wire::send_pieces(ctx->sock.fd, iov, n_iov, fd);
        if (n < 0)
            return false;
        if (n > 0 && fd >= 0) {
            ::close(fd);
            head->fd = -1;
        }
        ctx->tx_bytes -= (size_t)n;
        for (size_t left = (size_t)n; left > 0;) {
            ubus_tx_chunk *t = ctx->tx_head;
            size_t part = t->len - t->off < left ? t->len - t->off : left;
            t->off += part;
            left -= part;
            if (t->off < t->len)
                break;
            ctx->tx_head = t->next;
            if (!ctx->tx_head)
                ctx->tx_tail = nullptr;
            std::free(t);
        }
        if ((size_t)n < want)
            return true; // the socket is full
    }
    watch_for_room(ctx, false);
    return true;
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

bool outbox_flush(ubus_context *ctx)
{
    if (ctx->broken)
        return false;
    if (write_queue(ctx))
        return true;
    connection_failed(ctx);
    return false;
}

int outbox_send(ubus_context *ctx, const ubus_wire::outgoing *msgs, int n, int fd)
{
    if (ctx->broken || (ctx->tx_head && !outbox_flush(ctx))) {
        close_fd(fd);
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += ubus_wire::wire_len(msgs[i].blob);
    size_t written = 0;
    if (!ctx->tx_head) {
        ssize_t sent = write_now(ctx->sock.fd, msgs, n, total, fd);
        if (sent < 0) {
            close_fd(fd);
            connection_failed(ctx);
            return UBUS_STATUS_CONNECTION_FAILED;
        }
        written = (size_t)sent;
        if (written == total) {
            close_fd(fd);
            return UBUS_STATUS_OK;
        }
    } else if (ctx->tx_bytes + total > outbox_limit) {
        // Nothing of it has left: it is refused whole, and the sender told.
        close_fd(fd);
        return UBUS_STATUS_NO_MEMORY;
    }
    // A message begun on the wire must be finished, whatever it costs.
    ubus_tx_chunk *t = chunk_of(msgs, n, total, written);
    if (!t) {
        close_fd(fd);
        if (written > 0)
            connection_failed(ctx);
        return written > 0 ? UBUS_STATUS_CONNECTION_FAILED : UBUS_STATUS_NO_MEMORY;
    }
    if (written == 0)
        t->fd = fd;
    else
        close_fd(fd);
    append(ctx, t);
    return UBUS_STATUS_OK;
}

bool outbox_waiting(const ubus_context *ctx) { return ctx->tx_head != nullptr; }

// What arrives while the connection closes is read and dropped: a broker
// that holds our writes until we have read its answers (its queue to us is
// full) would otherwise wait for us as we wait for it.
void drop_incoming(int fd)
{
    unsigned char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

void outbox_drain(ubus_context *ctx, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    while (ctx->tx_head && !ctx->broken) {
        int64_t left = deadline - now_ms();
        pollfd p{ctx->sock.fd, POLLOUT | POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, (int)left) < 0) {
            if (errno == EINTR && left > 0)
                continue;
            return;
        }
        if (p.revents & POLLIN)
            drop_incoming(ctx->sock.fd);
        if ((p.revents & POLLOUT) && !outbox_flush(ctx))
            return;
        if (p.revents & (POLLHUP | POLLERR))
            return;
    }
}

void outbox_discard(ubus_context *ctx)
{
    while (ubus_tx_chunk *t = ctx->tx_head) {
        ctx->tx_head = t->next;
        close_fd(t->fd);
        std::free(t);
    }
    ctx->tx_tail = nullptr;
    ctx->tx_bytes = 0;
}

} // namespace ubus_client
