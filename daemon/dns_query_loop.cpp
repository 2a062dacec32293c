#include "dns_query_loop.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>

extern "C" {
#include <libubox/uloop.h>
}

namespace diag {

namespace {

struct loop_watch {
    uloop_fd fd; // first: the loop's callback finds its entry
    dns_loop *owner;
    loop_watch *next;
};

struct pending_query {
    uloop_timeout delivery; // first: the timer's callback finds its query
    dns_loop *owner;
    pending_query *prev; // the queries whose done has not run, in start order
    pending_query *next;
    dns_query_fn done;
    void *context;
    bool answered;  // the channel is done with it: delivery is due
    bool forgotten; // its loop closed while the channel still had it
    dns_reply reply;
};

} // namespace

struct dns_loop {
    uloop_timeout timer; // first: the timer's callback finds its loop
    resolver *channel;
    loop_watch *watches;
    pending_query *first;
    pending_query *last;
};

namespace {

void rearm_timer(dns_loop &loop)
{
    std::int64_t ms = loop.channel ? resolver_timeout_ms(loop.channel) : -1;
    if (ms < 0) {
        uloop_timeout_cancel(&loop.timer);
        return;
    }
    uloop_timeout_set(&loop.timer, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

void on_timer(uloop_timeout *timer)
{
    auto &loop = *reinterpret_cast<dns_loop *>(timer);
    resolver_process(loop.channel, -1, -1);
    rearm_timer(loop);
}

void on_fd_ready(uloop_fd *fd, unsigned int events)
{
    // The entry may go while the channel works (c-ares closes the socket
    // after an error): take what is needed first.
    auto *watch = reinterpret_cast<loop_watch *>(fd);
    dns_loop &loop = *watch->owner;
    int number = fd->fd;
    // An error (ICMP unreachable) is read too: that is how c-ares learns of it.
    bool readable = (events & ULOOP_READ) || fd->eof || fd->error;
    bool writable = events & ULOOP_WRITE;
    resolver_process(loop.channel, readable ? number : -1, writable ? number : -1);
    rearm_timer(loop);
}

loop_watch **find_watch(dns_loop &loop, int fd)
{
    loop_watch **link = &loop.watches;
    while (*link && (*link)->fd.fd != fd)
        link = &(*link)->next;
    return link;
}

void on_watch(void *context, int fd, bool readable, bool writable)
{
    auto &loop = *static_cast<dns_loop *>(context);
    loop_watch **link = find_watch(loop, fd);
    loop_watch *entry = *link;
    if (!readable && !writable) {
        if (entry) {
            uloop_fd_delete(&entry->fd);
            *link = entry->next;
            std::free(entry);
        }
        return;
    }
    if (!entry) {
        entry = static_cast<loop_watch *>(std::calloc(1, sizeof(loop_watch)));
        // Without the entry only the time-out moves this socket's query: it
        // ends TIMED_OUT rather than never.
        if (!entry)
            return;
        entry->fd.fd = fd;
        entry->fd.cb = on_fd_ready;
        entry->owner = &loop;
        entry->next = loop.watches;
        loop.watches = entry;
    }
    uloop_fd_add(&entry->fd, (readable ? ULOOP_READ : 0) | (writable ? ULOOP_WRITE : 0));
}

void link_query(dns_loop &loop, pending_query *query)
{
    query->prev = loop.last;
    query->next = nullptr;
    (loop.last ? loop.last->next : loop.first) = query;
    loop.last = query;
}

void unlink_query(dns_loop &loop, pending_query *query)
{
    (query->prev ? query->prev->next : loop.first) = query->next;
    (query->next ? query->next->prev : loop.last) = query->prev;
    query->prev = query->next = nullptr;
}

// The query is gone before done runs: done may start others or close the loop.
void on_delivery(uloop_timeout *timer)
{
    auto *query = reinterpret_cast<pending_query *>(timer);
    dns_query_fn done = query->done;
    void *context = query->context;
    dns_reply reply = query->reply;
    unlink_query(*query->owner, query);
    std::free(query);
    done(context, reply);
}

// From the channel, possibly from within resolver_query or resolver_process:
// only noted here, delivered from the loop.
void on_reply(void *context, const dns_reply &reply)
{
    auto *query = static_cast<pending_query *>(context);
    if (query->forgotten) {
        std::free(query);
        return;
    }
    query->answered = true;
    query->reply = reply;
    uloop_timeout_set(&query->delivery, 0);
}

} // namespace

dns_loop *dns_loop_open(const dns_channel_config &config, int *error)
{
    auto *loop = static_cast<dns_loop *>(std::calloc(1, sizeof(dns_loop)));
    if (!loop) {
        if (error)
            *error = -ENOMEM;
        return nullptr;
    }
    loop->timer.cb = on_timer;
    loop->channel = resolver_open_direct(config, on_watch, loop, error);
    if (!loop->channel) {
        std::free(loop);
        return nullptr;
    }
    return loop;
}

void dns_loop_close(dns_loop *loop)
{
    if (!loop)
        return;
    while (loop->first) {
        pending_query *query = loop->first;
        unlink_query(*loop, query);
        uloop_timeout_cancel(&query->delivery);
        if (query->answered)
            std::free(query);
        else
            query->forgotten = true; // freed as the channel lets go of it, just below
    }
    // Every socket is reported closed (on_watch) and every query in flight
    // answered CANCELED (on_reply) before this returns.
    resolver_close(loop->channel);
    uloop_timeout_cancel(&loop->timer);
    std::free(loop);
}

int dns_loop_query(dns_loop *loop, const char *name, dns_type type, dns_query_fn done, void *context)
{
    if (!loop || !name || !done)
        return -EINVAL;
    auto *query = static_cast<pending_query *>(std::calloc(1, sizeof(pending_query)));
    if (!query)
        return -ENOMEM;
    query->delivery.cb = on_delivery;
    query->owner = loop;
    query->done = done;
    query->context = context;
    link_query(*loop, query);
    int rc = resolver_query(loop->channel, name, type, on_reply, query);
    if (rc < 0) {
        unlink_query(*loop, query);
        std::free(query);
        return rc;
    }
    rearm_timer(*loop);
    return 0;
}

int dns_loop_server(const dns_loop *loop, sockaddr_storage *address)
{
    return loop ? resolver_server_asked(loop->channel, address) : -EINVAL;
}

int dns_loop_qualify(const dns_loop *loop, const char *host, char *out, std::size_t size)
{
    return loop ? resolver_qualify_name(loop->channel, host, out, size) : -EINVAL;
}

} // namespace diag
