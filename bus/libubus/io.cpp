// Connection to the broker: connect, receive, dispatch, synchronous waits.
#include "internal.h"

#include <diag/unique.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace ubus_client {

namespace {

// How long a fresh connection waits for the broker's greeting.
constexpr int hello_timeout_ms = 10000;

// A call waiting for process_pending. It owns m, so whoever unlinks an entry must release the
// message and then free the entry.
struct pending_msg {
    list_head list;
    ubus_wire::message m;
};

// The monotonic clock keeps deadlines intact when the wall clock is set. 12 s and 345678901 ns
// give 12345.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void default_connection_lost(ubus_context *) { uloop_end(); }

void fd_cb(uloop_fd *u, unsigned int events)
{
    ubus_context *ctx = container_of(u, ubus_context, sock);
    if ((events & ULOOP_WRITE) && !outbox_flush(ctx))
        return;
    if (events & ULOOP_READ)
        ubus_handle_event(ctx);
}

// Drops queued calls without running them; their callers get no answer from here.
void free_pending(ubus_context *ctx)
{
    while (!list_empty(&ctx->pending)) {
        auto *p = list_first_entry(&ctx->pending, pending_msg, list);
        list_del(&p->list);
        ubus_wire::message_release(p->m);
        std::free(p);
    }
}

void read_messages(ubus_context *ctx);

// Calls that arrived while a synchronous request was waiting run from the
// loop once the wait is over, never nested inside another handler; so do
// the messages its last read brought after its answer, which the socket
// will not report again.
void process_pending(uloop_timeout *t)
{
    ubus_context *ctx = container_of(t, ubus_context, pending_timer);
    // All three conditions are tested again for each entry, because a handler may break the
    // connection. The entry is unlinked before its handler runs, so nothing the handler starts can
    // find it in the queue.
    while (!ctx->stack_depth && !ctx->broken && !list_empty(&ctx->pending)) {
        auto *p = list_first_entry(&ctx->pending, pending_msg, list);
        list_del(&p->list);
        process_invoke(ctx, p->m);
        ubus_wire::message_release(p->m);
        std::free(p);
    }
    if (!ctx->stack_depth && !ctx->broken && ubus_wire::rx_buffered(ctx->rx))
        read_messages(ctx);
}

void queue_pending(ubus_context *ctx, ubus_wire::message &m)
{
    auto *p = static_cast<pending_msg *>(std::calloc(1, sizeof(pending_msg)));
    if (!p)
        return; // the caller times out, as when the message had been lost
    // Ownership has to move into the queue entry, because read_message releases m as soon as
    // handle_message returns.
    p->m = ubus_wire::message_take(m);
    list_add_tail(&p->list, &ctx->pending);
}

ubus_request *find_request(ubus_context *ctx, uint16_t seq, uint32_t peer)
{
    ubus_request *req;
    list_for_each_entry(req, &ctx->requests, list)
    {
        // A synchronous request stays listed after its STATUS until complete_request unlinks it;
        // the status_msg test keeps later messages from reaching it.
        if (req->seq == seq && req->peer == peer && !req->status_msg)
            return req;
    }
    return nullptr;
}

void process_reply(ubus_request *req, ubus_wire::message &m)
{
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(m.blob, tb);
    if (m.hdr.type == UBUS_MSG_DATA) {
        // raw_data_cb wins over data_cb and gets the whole message, while data_cb gets only the
        // DATA attribute. DATA does not end the request, so several may come before the STATUS.
        if (req->raw_data_cb)
            req->raw_data_cb(req, UBUS_MSG_DATA, m.blob);
        else if (req->data_cb && tb[UBUS_ATTR_DATA])
            req->data_cb(req, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
        return;
    }
    // A STATUS message without a status attribute counts as UBUS_STATUS_NO_DATA.
    req->status_code = tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS]) : UBUS_STATUS_NO_DATA;
    req->status_msg = true;
    if (m.fd >= 0) {
        int fd = m.fd;
        // Cleared before the callback, so that the later message_release finds no descriptor here:
        // from now on it belongs to fd_cb, or is closed below.
        m.fd = -1;
        if (req->fd_cb)
            req->fd_cb(req, fd);
        else
            ::close(fd);
    }
    // A blocked request is finished by the complete_request that waits for it. This must stay the
    // last step, since the callback may free req.
    if (!req->blocked)
        finish_async_request(req);
}

// Takes one message, reading only when none is buffered. false once the
// connection is gone.
bool read_message(ubus_context *ctx)
{
    ubus_wire::message m;
    ubus_wire::rx_status st = ubus_wire::receive(ctx->rx, ctx->sock.fd, m);
    // No complete message yet is not an error: the connection is still good.
    if (st == ubus_wire::rx_status::again)
        return true;
    // An unknown header version is treated like a broken stream and ends the connection.
    if (st != ubus_wire::rx_status::complete || m.hdr.version != 0) {
        ubus_wire::message_release(m);
        connection_failed(ctx);
        return false;
    }
    handle_message(ctx, m);
    ubus_wire::message_release(m);
    // The handler that just ran may have lost the connection through a failed send.
    return !ctx->broken;
}

// Takes every message the read brought. The socket is level-triggered
// (ubus_add_uloop, and the synchronous waits poll), so what is still in it
// is reported again; what has been read must not wait for that. Calls
// queued by a wait in a handler go first (process_pending takes over).
void read_messages(ubus_context *ctx)
{
    while (read_message(ctx) && ubus_wire::rx_buffered(ctx->rx) && list_empty(&ctx->pending)) {
    }
}

diag::unique_fd connect_socket(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    // The terminating zero must fit too: with a 108-byte sun_path the longest path is 107
    // characters.
    if (len >= sizeof(addr.sun_path))
        return diag::unique_fd();
    std::memcpy(addr.sun_path, path, len + 1);
    diag::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The connect runs while the socket still blocks, so no half-finished connect has to be waited
    // for; only then does it become non-blocking.
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
        return diag::unique_fd();
    return fd;
}

// A timeout of -1 waits without limit. A hangup or socket error also counts as readable, so that
// the next receive gets to see it.
bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

// Waits for something to read, writing what is queued as room comes;
// whether there is something to read (or the stream ended).
bool wait_for_broker(ubus_context *ctx, int timeout_ms)
{
    if (!outbox_waiting(ctx))
        return wait_readable(ctx->sock.fd, timeout_ms);
    pollfd p{ctx->sock.fd, POLLIN | POLLOUT, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0)
        return false;
    if ((p.revents & POLLOUT) && !outbox_flush(ctx))
        return false;
    return p.revents & (POLLIN | POLLHUP | POLLERR);
}

// The broker speaks first; its greeting carries our client id.
bool receive_hello(ubus_context *ctx)
{
    int64_t deadline = now_ms() + hello_timeout_ms;
    // The greeting may come in pieces, and all of them share one deadline: if the first arrives
    // after 3000 ms, the next wait lasts at most 7000 ms.
    for (;;) {
        ubus_wire::message m;
        ubus_wire::rx_status st = ubus_wire::receive(ctx->rx, ctx->sock.fd, m);
        if (st == ubus_wire::rx_status::complete) {
            bool ok = m.hdr.version == 0 && m.hdr.type == UBUS_MSG_HELLO;
            ctx->local_id = m.hdr.peer;
            ubus_wire::message_release(m);
            return ok;
        }
        int64_t left = deadline - now_ms();
        if (st != ubus_wire::rx_status::again || left <= 0 || !wait_readable(ctx->sock.fd, (int)left))
            return false;
    }
}

// A reply held back by hold_reply, and the connection it is for.
ubus_context *held_ctx;
// Meaningful only while held_ctx is set. There is one slot for all contexts, which is why
// hold_reply first sends what another one left in it.
ubus_wire::header held_hdr;
blob_buf held_buf;

} // namespace

bool hold_reply(ubus_context *ctx, uint16_t seq, uint32_t peer, uint32_t object, const blob_attr *msg)
{
    flush_held_reply();
    // Tested after the flush, which may itself have broken this connection. A payload of exactly
    // 4096 bytes is still held.
    if (ctx->broken || blob_len(msg) > hold_reply_max || blob_buf_init(&held_buf, 0) != 0)
        return false;
    if (!blob_put_int32(&held_buf, UBUS_ATTR_OBJID, object) ||
        !blob_put(&held_buf, UBUS_ATTR_DATA, blob_data(msg), (unsigned int)blob_len(msg)))
        return false;
    // Set last: a reply that could not be built completely is never seen as held.
    held_ctx = ctx;
    held_hdr = ubus_wire::header{0, UBUS_MSG_DATA, seq, peer};
    return true;
}

void flush_held_reply()
{
    ubus_context *ctx = held_ctx;
    if (!ctx)
        return;
    held_ctx = nullptr;
    if (!ctx->broken) {
        ubus_wire::outgoing held{held_hdr, held_buf.head};
        outbox_send(ctx, &held, 1, -1);
    }
}

int send_msg(ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *blob, int fd)
{
    // A held reply leaves with this message when nothing else would ride
    // on the write (a descriptor must start a write with its own message).
    ubus_wire::outgoing out[ubus_wire::outgoing_max];
    int n = 0;
    if (held_ctx == ctx && fd < 0 && !ctx->broken) {
        held_ctx = nullptr;
        out[n++] = {held_hdr, held_buf.head};
    } else {
        flush_held_reply();
    }
    out[n++] = {ubus_wire::header{0, type, seq, peer}, blob};
    return outbox_send(ctx, out, n, fd);
}

int start_request(ubus_context *ctx, ubus_request *req, uint8_t type, uint32_t peer, const blob_attr *blob,
                  int fd)
{
    req->ctx = ctx;
    req->peer = peer;
    req->seq = ++ctx->request_seq;
    req->status_msg = false;
    req->status_code = UBUS_STATUS_NO_DATA;
    req->fd = -1;
    // req is not listed yet, so if this send fails and connection_failed completes the listed
    // requests, req's complete_cb does not run; the caller learns of the failure from the return
    // value alone.
    int ret = send_msg(ctx, type, req->seq, peer, blob, fd);
    if (ret != UBUS_STATUS_OK)
        return ret;
    list_add(&req->list, &ctx->requests);
    return UBUS_STATUS_OK;
}

int complete_request(ubus_context *ctx, ubus_request *req, int timeout_ms)
{
    int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
    int ret = UBUS_STATUS_OK;
    ctx->stack_depth++;
    req->blocked = true;
    while (!req->status_msg) {
        if (ctx->broken) {
            ret = UBUS_STATUS_CONNECTION_FAILED;
            break;
        }
        int wait = -1;
        if (deadline) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                ret = UBUS_STATUS_TIMEOUT;
                break;
            }
            wait = (int)left;
        }
        // One message at a time, so that the wait ends with its answer.
        if (ubus_wire::rx_buffered(ctx->rx) || wait_for_broker(ctx, wait))
            read_message(ctx);
    }
    ctx->stack_depth--;
    req->blocked = false;
    list_del(&req->list);
    if (req->status_msg)
        ret = req->status_code;
    if (req->complete_cb)
        req->complete_cb(req, ret);
    if (!ctx->stack_depth && (!list_empty(&ctx->pending) || ubus_wire::rx_buffered(ctx->rx)))
        uloop_timeout_set(&ctx->pending_timer, 0);
    return ret;
}

void handle_message(ubus_context *ctx, ubus_wire::message &m)
{
    // Answers come from a well-behaved broker; anything else is ignored.
    if (!ubus_wire::attrs_well_formed(m.blob))
        return;
    switch (m.hdr.type) {
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
        if (process_notify_reply(ctx, m))
            break;
        // An answer whose request has timed out or was aborted finds no match and is dropped.
        if (ubus_request *req = find_request(ctx, m.hdr.seq, m.hdr.peer))
            process_reply(req, m);
        break;
    case UBUS_MSG_INVOKE:
        if (ctx->stack_depth)
            queue_pending(ctx, m);
        else
            process_invoke(ctx, m);
        break;
    case UBUS_MSG_NOTIFY:
    case UBUS_MSG_UNSUBSCRIBE:
        process_subscription_notice(ctx, m);
        break;
    case UBUS_MSG_MONITOR:
        if (ctx->monitor_cb)
            ctx->monitor_cb(ctx, m.hdr.seq, m.blob);
        break;
    default:
        break;
    }
}

void connection_failed(ubus_context *ctx)
{
    if (ctx->broken)
        return;
    ctx->broken = true;
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    outbox_discard(ctx);
    fail_async_requests(ctx);
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
}

int open_connection(ubus_context *ctx, const char *path)
{
    diag::unique_fd fd = connect_socket(path ? path : UBUS_DEFAULT_SOCKET);
    if (!fd) {
        ctx->sock.fd = -1;
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    ctx->sock.fd = fd.get();
    // Until the greeting is accepted, the local fd still owns the socket and closes it on a failed
    // return.
    if (!receive_hello(ctx)) {
        // Bytes of a partial greeting must not be taken for the start of the next connection's
        // stream.
        ubus_wire::rx_reset(ctx->rx);
        ctx->sock.fd = -1;
        return UBUS_STATUS_UNKNOWN_ERROR;
    }
    fd.release();
    ctx->broken = false;
    return UBUS_STATUS_OK;
}

void close_connection(ubus_context *ctx)
{
    if (held_ctx == ctx)
        flush_held_reply();
    // What was sent is meant to arrive: the broker gets a moment to take it.
    outbox_drain(ctx, outbox_close_wait_ms);
    outbox_discard(ctx);
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    uloop_timeout_cancel(&ctx->pending_timer);
    if (ctx->sock.fd >= 0)
        ::close(ctx->sock.fd);
    ctx->sock.fd = -1;
    ctx->sock.eof = false;
    ctx->sock.error = false;
    free_pending(ctx);
    ubus_wire::rx_reset(ctx->rx);
}

} // namespace ubus_client

using namespace ubus_client;

extern "C" {

int ubus_connect_ctx(ubus_context *ctx, const char *path)
{
    // Whatever ctx held before is forgotten, not released, so it must be new or already shut down.
    std::memset(ctx, 0, sizeof(*ctx));
    INIT_LIST_HEAD(&ctx->requests);
    INIT_LIST_HEAD(&ctx->pending);
    INIT_LIST_HEAD(&ctx->auto_subscribers);
    avl_init(&ctx->objects, compare_object_ids, true, nullptr);
    ubus_wire::rx_init(ctx->rx);
    ctx->sock.fd = -1;
    ctx->sock.cb = fd_cb;
    ctx->pending_timer.cb = process_pending;
    ctx->connection_lost = default_connection_lost;
    return open_connection(ctx, path) == UBUS_STATUS_OK ? 0 : -1;
}

ubus_context *ubus_connect(const char *path)
{
    diag::unique_malloc<ubus_context> ctx(static_cast<ubus_context *>(std::calloc(1, sizeof(ubus_context))));
    if (!ctx || ubus_connect_ctx(ctx.get(), path) != 0)
        return nullptr;
    return ctx.release();
}

void ubus_shutdown(ubus_context *ctx)
{
    // sock.cb is set by ubus_connect_ctx, so a context that is still all zero is recognised here.
    if (!ctx || !ctx->sock.cb)
        return; // never set up
    close_connection(ctx);
    // The objects are the caller's; only our hold on them ends.
    ubus_object *obj, *next;
    avl_remove_all_elements(&ctx->objects, obj, avl, next) obj->avl.key = nullptr;
    INIT_LIST_HEAD(&ctx->auto_subscribers);
    ctx->auto_subscribe_event_handler.obj.id = 0;
}

// For contexts from ubus_connect, which are heap blocks of their own. One embedded in another
// structure, as in ubus_auto_conn, can only be shut down.
void ubus_free(ubus_context *ctx)
{
    if (!ctx)
        return;
    ubus_shutdown(ctx);
    std::free(ctx);
}

void ubus_handle_event(ubus_context *ctx)
{
    if (ctx->broken)
        return;
    read_messages(ctx);
}

} // extern "C"
