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

// Found by id for every answer forwarded, and by uid at every connect.
AVL_TREE(clients, compare_ids, false, nullptr);
AVL_TREE(shares, compare_ids, false, nullptr);
client *dead_clients;
blob_buf status_buf;
// The client whose message is being handled: what is sent to it answers it.
client *dispatching;
// Bytes queued for, or being received from, clients that are not root.
size_t tx_total;
// Descriptors the clients hold in the broker (connections, queued fds),
// against what the process may open; a few more are the broker's own.
long fds_in_use;
long fd_budget = 1024;
constexpr long own_fds = 16;

void client_fd_cb(uloop_fd *u, unsigned int events);
void handle_read(client *c);

// What is sent to a client while one read's messages are handled is held
// and written once that read is done, so that the peer it wakes finds it in
// one read (a reply's DATA and STATUS, say). Holding starts with a short
// message without a descriptor; outside such a batch, or for a client whose
// queue is not empty, messages are written or queued as they come.
constexpr size_t hold_limit = 4096;
constexpr int holding_max = 8;
client *holding[holding_max];
int n_holding;
bool batching;
// Chunks joined into one sendmsg.
constexpr int tx_gather_max = 16;

bool is_holding(const client *c)
{
    for (int i = 0; i < n_holding; i++)
        if (holding[i] == c)
            return true;
    return false;
}

void tx_charge(client *c, size_t add, size_t sub)
{
    c->tx_bytes = c->tx_bytes + add - sub;
    if (c->share) {
        tx_total = tx_total + add - sub;
        c->share->bytes = c->share->bytes + add - sub;
    }
}

bool within_shares(const client *c, size_t len)
{
    return !c->share || (tx_total + len <= tx_total_limit && c->share->bytes + len <= user_bytes_limit);
}

static_assert(sizeof(uid_t) == sizeof(uint32_t), "shares are keyed by uid as a 32-bit number");

user_share *share_of(uid_t uid)
{
    user_share *s = nullptr;
    return avl_find_element(&shares, &uid, s, by_uid);
}

// The user's share, made on its first connection; nullptr for root (and
// when out of memory, with ok false).
user_share *share_join(uid_t uid, bool &ok)
{
    ok = true;
    if (uid == 0)
        return nullptr;
    user_share *s = share_of(uid);
    if (!s) {
        s = static_cast<user_share *>(std::calloc(1, sizeof(user_share)));
        if (!s) {
            ok = false;
            return nullptr;
        }
        s->uid = uid;
        s->by_uid.key = &s->uid;
        avl_insert(&shares, &s->by_uid);
    }
    s->connections++;
    return s;
}

void share_leave(user_share *share)
{
    if (!share || --share->connections > 0)
        return;
    avl_delete(&shares, &share->by_uid);
    std::free(share);
}

// What has been read and not handled yet, and the allocation of a long
// message still arriving, count with the queues; false when the client went
// beyond the total with it.
bool rx_charge(client *c)
{
    size_t held = ubus_wire::rx_held(c->rx);
    if (!c->share || held == c->rx_held)
        return true;
    tx_total = tx_total + held - c->rx_held;
    c->share->bytes = c->share->bytes + held - c->rx_held;
    c->rx_held = held;
    return held == 0 || within_shares(c, 0);
}

void tx_close_fd(client *c, tx_chunk *t)
{
    if (t->fd < 0)
        return;
    ::close(t->fd);
    t->fd = -1;
    c->tx_fds--;
    fds_in_use--;
}

void update_events(client *c)
{
    if (c->dead)
        return;
    unsigned int flags = (c->paused ? 0 : ULOOP_READ) | (c->tx_head ? ULOOP_WRITE : 0);
    if (c->sock.registered && c->sock.flags == flags)
        return;
    uloop_fd_add(&c->sock, flags);
}

void tx_free_all(client *c)
{
    while (tx_chunk *t = c->tx_head) {
        c->tx_head = t->next;
        tx_close_fd(c, t);
        std::free(t);
    }
    c->tx_tail = nullptr;
    tx_charge(c, 0, c->tx_bytes);
}

// A client that closed its connection after its last messages: those are
// still read and handled (an event, a reply to someone else), but nothing
// can reach it any more.
bool reading_end_gone(client *c)
{
    if (errno != EPIPE && errno != ECONNRESET)
        return false;
    c->write_closed = true;
    tx_free_all(c);
    return true;
}

// Writes as much of the chunk as the socket takes. false on a hard error.
bool tx_write(client *c, tx_chunk *t)
{
    while (t->off < t->len) {
        iovec iov{t->data + t->off, t->len - t->off};
        ssize_t n = ubus_wire::send_pieces(c->sock.fd, &iov, 1, t->off == 0 ? t->fd : -1);
        if (n < 0)
            return reading_end_gone(c);
        if (n > 0 && t->fd >= 0) {
            ::close(t->fd);
            t->fd = -1;
        }
        t->off += (size_t)n;
        // A short write means the socket is full: asking again would only
        // be told so.
        if (t->off < t->len)
            break;
    }
    return true;
}

// Writes queued chunks from the head, several per sendmsg. A chunk with a
// descriptor starts a write of its own and ends it: the descriptor arrives
// with its message's header, and no later message shares its read.
// false on a hard error.
bool tx_write_queue(client *c)
{
    while (c->tx_head) {
        iovec iov[tx_gather_max];
        int n_iov = 0;
        int fd = -1;
        size_t want = 0;
        for (tx_chunk *t = c->tx_head; t && n_iov < tx_gather_max; t = t->next) {
            if (t->fd >= 0 && n_iov > 0)
                break;
            iov[n_iov++] = {t->data + t->off, t->len - t->off};
            want += t->len - t->off;
            if (t->fd >= 0) {
                fd = t->fd;
                break;
            }
        }
        ssize_t n = ubus_wire::send_pieces(c->sock.fd, iov, n_iov, fd);
        if (n < 0)
            return reading_end_gone(c);
        if (n > 0 && fd >= 0) {
            ::close(fd);
            c->tx_head->fd = -1;
            c->tx_fds--;
            fds_in_use--;
        }
        tx_charge(c, 0, (size_t)n);
        for (size_t left = (size_t)n; left > 0;) {
            tx_chunk *t = c->tx_head;
            size_t part = t->len - t->off < left ? t->len - t->off : left;
            t->off += part;
            left -= part;
            if (t->off < t->len)
                break;
            c->tx_head = t->next;
            if (!c->tx_head)
                c->tx_tail = nullptr;
            std::free(t);
        }
        if ((size_t)n < want)
            break; // the socket is full
    }
    return true;
}

void tx_flush(client *c)
{
    if (!tx_write_queue(c)) {
        client_fail(c);
        return;
    }
    bool resume = c->paused && c->tx_bytes <= tx_queue_limit;
    if (resume)
        c->paused = false;
    if (resume || !c->tx_head)
        update_events(c);
    if (!c->tx_head) {
        subscriptions_send_due(c);
        lookup_resume(c);
    }
}

// Room for len more queued bytes (and fd) at c. Its own answers may go
// beyond its queue limit: it is paused instead, so they stay bounded.
bool tx_room(const client *c, size_t len, bool with_fd)
{
    if (with_fd) {
        uid_t sender = dispatching ? dispatching->uid : 0;
        long cap = fd_budget - own_fds - (sender != 0 ? root_reserved_fds : 0);
        if (c->tx_fds >= tx_fds_limit || fds_in_use >= cap)
            return false;
    }
    if (!within_shares(c, len))
        return false;
    return !c->tx_head || is_holding(c) || c == dispatching || c->tx_bytes + len <= tx_queue_limit;
}

// Writes what is held; whatever a socket does not take waits as any queue
// does. Only from the end of a batch: writing may go on with a paused
// listing, which must not run inside another send.
void release_all_held()
{
    while (n_holding > 0) {
        client *c = holding[--n_holding];
        if (c->dead)
            continue;
        tx_flush(c);
        update_events(c);
    }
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
    avl_delete(&clients, &c->by_id);
    if (c->sock.registered)
        uloop_fd_delete(&c->sock);
    ::close(c->sock.fd);
    fds_in_use--;
    tx_free_all(c);
    std::free(c->lookup_resume);
    ubus_wire::rx_reset(c->rx);
    rx_charge(c);
    while (pending_call *p = c->pending_head) {
        c->pending_head = p->next;
        std::free(p);
    }
    share_leave(c->share);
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

int compare_ids(const void *a, const void *b, void *)
{
    uint32_t x = *static_cast<const uint32_t *>(a);
    uint32_t y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y;
}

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
    bool joined = false;
    if (c)
        c->share = share_join(uid, joined);
    if (!c || !joined) {
        std::free(c);
        ::close(fd);
        return nullptr;
    }
    // Clients being torn down keep their ids until they are gone.
    client *taken = nullptr;
    do
        c->id = random_id();
    while ((taken = avl_find_element(&clients, &c->id, taken, by_id)));
    c->by_id.key = &c->id;
    avl_insert(&clients, &c->by_id);
    c->uid = uid;
    c->gid = gid;
    std::snprintf(c->user, sizeof(c->user), "%s", user);
    std::snprintf(c->group, sizeof(c->group), "%s", group);
    ubus_wire::rx_init(c->rx);
    c->sock.fd = fd;
    c->sock.cb = client_fd_cb;
    fds_in_use++;
    uloop_fd_add(&c->sock, ULOOP_READ);

    blob_buf_init(&status_buf, 0);
    client_send(c, ubus_wire::header{0, UBUS_MSG_HELLO, 0, c->id}, status_buf.head, -1);
    return c;
}

client *client_find(uint32_t id)
{
    client *c = nullptr;
    c = avl_find_element(&clients, &id, c, by_id);
    return c && !c->dead ? c : nullptr;
}

void client_send(client *c, const ubus_wire::header &h, const blob_attr *blob, int fd)
{
    size_t len = ubus_wire::wire_len(blob);
    // A queue of held messages only stands for an empty one: what follows
    // them would have been written at once.
    if (c->write_closed) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    bool held = is_holding(c);
    // What does not fit in the queue is never dropped quietly: the client
    // that cannot take it goes (a sender that can be told uses client_offer).
    if (c->dead || (c->tx_head && !held && !tx_room(c, len, fd >= 0))) {
        if (fd >= 0)
            ::close(fd);
        if (!c->dead)
            monitor_copy(c, h, blob, true);
        client_fail(c);
        return;
    }
    monitor_copy(c, h, blob, true);
    auto *t = static_cast<tx_chunk *>(std::malloc(sizeof(tx_chunk) + len));
    if (!t) {
        if (fd >= 0)
            ::close(fd);
        client_fail(c);
        return;
    }
    t->next = nullptr;
    t->len = len;
    t->off = 0;
    t->fd = fd;
    ubus_wire::encode_header(t->data, h);
    std::memcpy(t->data + ubus_wire::header_len, blob, blob_raw_len(blob));

    if (!c->tx_head && batching && fd < 0 && len <= hold_limit && n_holding < holding_max) {
        holding[n_holding++] = c;
        c->tx_head = c->tx_tail = t;
        tx_charge(c, len, 0);
        return;
    }
    if (!c->tx_head) {
        if (!tx_write(c, t)) {
            if (t->fd >= 0)
                ::close(t->fd);
            std::free(t);
            client_fail(c);
            return;
        }
        if (t->off == t->len || c->write_closed) {
            if (t->fd >= 0)
                ::close(t->fd);
            std::free(t);
            return;
        }
        // The socket is full: the rest waits, within the same bounds.
        if (!tx_room(c, t->len - t->off, t->fd >= 0)) {
            if (t->fd >= 0)
                ::close(t->fd);
            std::free(t);
            client_fail(c);
            return;
        }
        c->tx_head = c->tx_tail = t;
        tx_charge(c, len - t->off, 0);
    } else {
        c->tx_tail->next = t;
        c->tx_tail = t;
        tx_charge(c, len, 0);
    }
    if (t->fd >= 0) {
        c->tx_fds++;
        fds_in_use++;
    }
    if (c->tx_head == t)
        update_events(c);
}

int client_offer(client *c, const ubus_wire::header &h, const blob_attr *blob, int fd)
{
    if (c->dead || !tx_room(c, ubus_wire::wire_len(blob), fd >= 0)) {
        if (fd >= 0)
            ::close(fd);
        return UBUS_STATUS_NO_MEMORY;
    }
    client_send(c, h, blob, fd);
    return UBUS_STATUS_OK;
}

bool client_may_connect(uid_t uid)
{
    if (uid == 0)
        return fds_in_use < fd_budget - own_fds;
    if (fds_in_use >= fd_budget - own_fds - root_reserved_fds)
        return false;
    // A connection being torn down still counts until it is gone.
    const user_share *s = share_of(uid);
    return !s || s->connections < connections_per_uid_limit;
}

bool client_has_room(const client *c, size_t len) { return !c->dead && tx_room(c, len, false); }

void client_send_notice(client *c, const ubus_wire::header &h, const blob_attr *blob)
{
    if (c->dead || c->write_closed)
        return;
    size_t len = ubus_wire::wire_len(blob);
    monitor_copy(c, h, blob, true);
    auto *t = static_cast<tx_chunk *>(std::malloc(sizeof(tx_chunk) + len));
    if (!t) {
        client_fail(c);
        return;
    }
    t->next = nullptr;
    t->len = len;
    t->off = 0;
    t->fd = -1;
    ubus_wire::encode_header(t->data, h);
    std::memcpy(t->data + ubus_wire::header_len, blob, blob_raw_len(blob));
    if (!c->tx_head) {
        if (!tx_write(c, t)) {
            std::free(t);
            client_fail(c);
            return;
        }
        if (t->off == t->len || c->write_closed) {
            std::free(t);
            return;
        }
        c->tx_head = c->tx_tail = t;
        tx_charge(c, len - t->off, 0);
        update_events(c);
        return;
    }
    c->tx_tail->next = t;
    c->tx_tail = t;
    tx_charge(c, len, 0);
}

void pending_add(client *caller, uint32_t owner, uint32_t objid, uint16_t seq)
{
    pending_call *p;
    if (caller->pending_count >= pending_calls_limit) {
        p = caller->pending_head;
        caller->pending_head = p->next;
        if (!caller->pending_head)
            caller->pending_tail = nullptr;
        caller->pending_count--;
    } else {
        p = static_cast<pending_call *>(std::malloc(sizeof(pending_call)));
        if (!p)
            return; // its answers are dropped, as for one forgotten
    }
    p->next = nullptr;
    p->owner = owner;
    p->objid = objid;
    p->seq = seq;
    if (caller->pending_tail)
        caller->pending_tail->next = p;
    else
        caller->pending_head = p;
    caller->pending_tail = p;
    caller->pending_count++;
}

bool pending_match(client *caller, uint32_t owner, uint32_t objid, uint16_t seq, bool final)
{
    pending_call *prev = nullptr;
    for (pending_call *p = caller->pending_head; p; prev = p, p = p->next) {
        if (p->owner != owner || p->objid != objid || p->seq != seq)
            continue;
        if (final) {
            (prev ? prev->next : caller->pending_head) = p->next;
            if (caller->pending_tail == p)
                caller->pending_tail = prev;
            caller->pending_count--;
            std::free(p);
        }
        return true;
    }
    return false;
}

void clients_set_fd_budget(long fds) { fd_budget = fds; }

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
    client *c;
    avl_for_each_element(&clients, c, by_id)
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

// One read per wake-up, and every message it completed: the socket is
// registered level-triggered, so the loop reports whatever else is there,
// and a burst from one client cannot starve the others (a read takes at
// most the buffer of the connection, or the rest of one long message). A
// client paused for its queue leaves what it has sent in its buffer until
// it has taken its answers.
void client_handle_input(client *c)
{
    batching = true;
    handle_read(c);
    batching = false;
    release_all_held();
}

namespace {

void handle_read(client *c)
{
    do {
        if (c->dead || c->paused)
            return;
        ubus_wire::message m;
        ubus_wire::rx_status st = ubus_wire::receive(c->rx, c->sock.fd, m);
        if (!rx_charge(c)) {
            ubus_wire::message_release(m);
            client_fail(c);
            return;
        }
        if (st == ubus_wire::rx_status::again)
            return;
        if (st != ubus_wire::rx_status::complete) {
            client_fail(c);
            return;
        }
        dispatching = c;
        dispatch(c, m);
        dispatching = nullptr;
        ubus_wire::message_release(m);
        // Its answers wait beyond its bound: it is heard again once it has
        // taken them.
        if (!c->dead && c->tx_bytes > tx_queue_limit) {
            c->paused = true;
            update_events(c);
        }
    } while (ubus_wire::rx_buffered(c->rx));
}

void client_fd_cb(uloop_fd *u, unsigned int events)
{
    client *c = container_of(u, client, sock);
    bool was_paused = c->paused;
    if (events & ULOOP_WRITE)
        tx_flush(c);
    // Once resumed, what it sent before the pause is taken at once; the
    // socket is read when the loop says there is something.
    if (!c->dead && !c->paused &&
        ((events & ULOOP_READ) || u->eof || u->error || (was_paused && ubus_wire::rx_buffered(c->rx))))
        client_handle_input(c);
    clients_reap();
}

} // namespace

} // namespace ubusd
