// Client connections of the broker: reading and checking messages, dispatching
// them by type, queueing what a client cannot take yet, and tearing down.
#include "ubusd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ubusd {

namespace {

client *clients;
client *dead_clients;
blob_buf status_buf;

// A burst from one client must not starve the others.
constexpr int messages_per_wakeup = 64;

void client_fd_cb(uloop_fd *u, unsigned int events);

void tx_free_all(client *c)
{
    while (tx_chunk *t = c->tx_head) {
        c->tx_head = t->next;
        if (t->fd >= 0)
            ::close(t->fd);
        std::free(t);
    }
    c->tx_tail = nullptr;
    c->tx_bytes = 0;
}

// Writes as much of the chunk as the socket takes. false on a hard error.
bool tx_write(client *c, tx_chunk *t)
{
    while (t->off < t->len) {
        iovec iov{t->data + t->off, t->len - t->off};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
        if (t->fd >= 0 && t->off == 0) {
            mh.msg_control = cbuf;
            mh.msg_controllen = sizeof(cbuf);
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cm), &t->fd, sizeof(int));
        }
        ssize_t n = ::sendmsg(c->sock.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (t->fd >= 0) {
            ::close(t->fd);
            t->fd = -1;
        }
        t->off += (size_t)n;
    }
    return true;
}

void tx_flush(client *c)
{
    while (tx_chunk *t = c->tx_head) {
        size_t before = t->off;
        if (!tx_write(c, t)) {
            client_fail(c);
            return;
        }
        c->tx_bytes -= t->off - before;
        if (t->off < t->len)
            return;
        c->tx_head = t->next;
        if (!c->tx_head)
            c->tx_tail = nullptr;
        std::free(t);
    }
    uloop_fd_add(&c->sock, ULOOP_READ);
    lookup_resume(c);
}

int handle_ping(client *c, const ubus_wire::message &m)
{
    ubus_wire::header h{0, UBUS_MSG_DATA, m.hdr.seq, m.hdr.peer};
    client_send(c, h, m.blob, -1);
    return UBUS_STATUS_OK;
}

void client_destroy(client *c)
{
    monitor_release_client(c);
    objects_release_client(c);
    for (client **p = &clients; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    if (c->sock.registered)
        uloop_fd_delete(&c->sock);
    ::close(c->sock.fd);
    tx_free_all(c);
    std::free(c->lookup_resume);
    ubus_wire::rx_reset(c->rx);
    std::free(c);
}

uloop_timeout reap_timer = {{nullptr, nullptr}, false, [](uloop_timeout *) { clients_reap(); }, {0, 0}};

} // namespace

namespace {

uint32_t system_random()
{
    uint32_t id = 0;
    if (getrandom(&id, sizeof(id), 0) != (ssize_t)sizeof(id))
        id = (uint32_t)std::rand() << 16 ^ (uint32_t)std::rand();
    return id;
}

uint32_t (*id_source)() = system_random;

} // namespace

void set_id_source(uint32_t (*next)()) { id_source = next ? next : system_random; }

uint32_t random_id()
{
    for (;;) {
        uint32_t id = id_source();
        if (id >= UBUS_SYSTEM_OBJECT_MAX)
            return id;
    }
}

void send_status(client *c, const ubus_wire::header &req, int status)
{
    blob_buf_init(&status_buf, 0);
    blob_put_int32(&status_buf, UBUS_ATTR_STATUS, status);
    ubus_wire::header h{0, UBUS_MSG_STATUS, req.seq, req.peer};
    client_send(c, h, status_buf.head, -1);
}

client *client_create(int fd, uid_t uid, gid_t gid, const char *user, const char *group)
{
    auto *c = static_cast<client *>(std::calloc(1, sizeof(client)));
    if (!c) {
        ::close(fd);
        return nullptr;
    }
    uint32_t id;
    do
        id = random_id();
    while (client_find(id));
    c->id = id;
    c->uid = uid;
    c->gid = gid;
    std::snprintf(c->user, sizeof(c->user), "%s", user);
    std::snprintf(c->group, sizeof(c->group), "%s", group);
    ubus_wire::rx_init(c->rx);
    c->sock.fd = fd;
    c->sock.cb = client_fd_cb;
    c->next = clients;
    clients = c;
    uloop_fd_add(&c->sock, ULOOP_READ);

    blob_buf_init(&status_buf, 0);
    client_send(c, ubus_wire::header{0, UBUS_MSG_HELLO, 0, c->id}, status_buf.head, -1);
    return c;
}

client *client_find(uint32_t id)
{
    for (client *c = clients; c; c = c->next)
        if (c->id == id && !c->dead)
            return c;
    return nullptr;
}

void client_send(client *c, const ubus_wire::header &h, const blob_attr *blob, int fd)
{
    size_t len = ubus_wire::wire_len(blob);
    // A backed-up client loses messages rather than growing the broker
    // (tx_bytes counts what is still unsent); one message always fits an
    // empty queue, whatever its size.
    if (c->dead || (c->tx_head && c->tx_bytes + len > tx_queue_limit)) {
        if (fd >= 0)
            ::close(fd);
        if (!c->dead)
            monitor_copy(c, h, blob, true);
        return;
    }
    monitor_copy(c, h, blob, true);
    auto *t = static_cast<tx_chunk *>(std::malloc(sizeof(tx_chunk) + len));
    if (!t) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    t->next = nullptr;
    t->len = len;
    t->off = 0;
    t->fd = fd;
    ubus_wire::encode_header(t->data, h);
    std::memcpy(t->data + ubus_wire::header_len, blob, blob_raw_len(blob));

    if (c->tx_head) {
        c->tx_tail->next = t;
        c->tx_tail = t;
        c->tx_bytes += len;
        return;
    }
    if (!tx_write(c, t)) {
        if (t->fd >= 0)
            ::close(t->fd);
        std::free(t);
        client_fail(c);
        return;
    }
    if (t->off == t->len) {
        std::free(t);
        return;
    }
    c->tx_head = c->tx_tail = t;
    c->tx_bytes = len - t->off;
    uloop_fd_add(&c->sock, ULOOP_READ | ULOOP_WRITE);
}

void client_fail(client *c)
{
    if (c->dead)
        return;
    c->dead = true;
    if (c->sock.registered)
        uloop_fd_delete(&c->sock);
    c->next_dead = dead_clients;
    dead_clients = c;
    uloop_timeout_set(&reap_timer, 0);
}

void clients_reap()
{
    while (client *c = dead_clients) {
        dead_clients = c->next_dead;
        client_destroy(c);
    }
}

void clients_shutdown()
{
    for (client *c = clients; c; c = c->next)
        client_fail(c);
    clients_reap();
    uloop_timeout_cancel(&reap_timer);
}

void dispatch(client *c, ubus_wire::message &m)
{
    monitor_copy(c, m.hdr, m.blob, false);
    if (!ubus_wire::attrs_well_formed(m.blob)) {
        client_fail(c);
        return;
    }
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(m.blob, tb);

    int ret;
    switch (m.hdr.type) {
    case UBUS_MSG_PING:
        ret = handle_ping(c, m);
        break;
    case UBUS_MSG_LOOKUP:
        ret = handle_lookup(c, m, tb);
        break;
    case UBUS_MSG_INVOKE:
        ret = handle_invoke(c, m, tb);
        break;
    case UBUS_MSG_ADD_OBJECT:
        ret = handle_add_object(c, m, tb);
        break;
    case UBUS_MSG_REMOVE_OBJECT:
        ret = handle_remove_object(c, m, tb);
        break;
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
        handle_reply(c, m, tb);
        ret = -1;
        break;
    case UBUS_MSG_SUBSCRIBE:
        ret = handle_subscribe(c, m, tb);
        break;
    case UBUS_MSG_UNSUBSCRIBE:
        ret = handle_unsubscribe(c, m, tb);
        break;
    case UBUS_MSG_NOTIFY:
        ret = handle_notify(c, m, tb);
        break;
    default: // HELLO and MONITOR only flow from the broker; the rest is unknown
        ret = UBUS_STATUS_INVALID_COMMAND;
        break;
    }
    if (ret >= 0)
        send_status(c, m.hdr, ret);
}

void client_handle_input(client *c)
{
    for (int i = 0; i < messages_per_wakeup && !c->dead; i++) {
        ubus_wire::message m;
        ubus_wire::rx_status st = ubus_wire::receive(c->rx, c->sock.fd, m);
        if (st == ubus_wire::rx_status::again)
            return;
        if (st != ubus_wire::rx_status::complete) {
            client_fail(c);
            return;
        }
        dispatch(c, m);
        ubus_wire::message_release(m);
    }
}

namespace {

void client_fd_cb(uloop_fd *u, unsigned int events)
{
    client *c = container_of(u, client, sock);
    if (events & ULOOP_WRITE)
        tx_flush(c);
    if (!c->dead && ((events & ULOOP_READ) || u->eof || u->error))
        client_handle_input(c);
    clients_reap();
}

} // namespace

} // namespace ubusd
