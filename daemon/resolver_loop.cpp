#include "resolver_loop.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <libubox/uloop.h>
}

namespace diag {

struct host_lookup {
    uloop_timeout delivery; // first: the timer's callback finds its lookup
    host_lookup *prev;      // the lookups whose done has not run, in start order
    host_lookup *next;
    host_lookup_fn done;
    name_lookup_fn name_done; // a reverse lookup's, in place of done
    void *context;
    bool answered;  // the resolver is done with it: delivery is due
    bool forgotten; // lookup_cancel'ed while the resolver still had it
    int status;
    sockaddr_storage address;
    char name[256];
};

namespace {

struct watch_entry {
    uloop_fd fd; // first: the loop's callback finds its entry
    watch_entry *next;
};

// What tells one version of resolv.conf from the next.
struct conf_stamp {
    bool exists;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
};

struct loop_state {
    resolver *channel;
    conf_stamp stamp;  // of the file the channel read
    bool stale;        // lookups_configure since the channel was opened
    char *resolv_conf; // null: /etc/resolv.conf
    char *servers;     // null: the file's
    uloop_timeout timer;
    watch_entry *watches;
    host_lookup *first;
    host_lookup *last;
    bool ending;
};

loop_state state;

constexpr const char *kResolvConf = "/etc/resolv.conf";

const char *conf_path()
{
    return state.resolv_conf ? state.resolv_conf : kResolvConf;
}

conf_stamp stamp_of(const char *path)
{
    struct stat info{};
    if (::stat(path, &info) != 0)
        return {};
    return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

bool same_stamp(const conf_stamp &a, const conf_stamp &b)
{
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// ---- The channel's descriptors and time-out on the loop --------------------

void rearm_timer()
{
    std::int64_t ms = state.channel ? resolver_timeout_ms(state.channel) : -1;
    if (ms < 0) {
        uloop_timeout_cancel(&state.timer);
        return;
    }
    uloop_timeout_set(&state.timer, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

void on_timer(uloop_timeout *)
{
    resolver_process(state.channel, -1, -1);
    rearm_timer();
}

void on_fd_ready(uloop_fd *fd, unsigned int events)
{
    // The entry may go while the channel works (c-ares closes the socket).
    int number = fd->fd;
    bool readable = (events & ULOOP_READ) || fd->eof || fd->error;
    bool writable = events & ULOOP_WRITE;
    resolver_process(state.channel, readable ? number : -1, writable ? number : -1);
    rearm_timer();
}

watch_entry **find_watch(int fd)
{
    watch_entry **link = &state.watches;
    while (*link && (*link)->fd.fd != fd)
        link = &(*link)->next;
    return link;
}

void on_watch(void *, int fd, bool readable, bool writable)
{
    watch_entry **link = find_watch(fd);
    watch_entry *entry = *link;
    if (!readable && !writable) {
        if (entry) {
            uloop_fd_delete(&entry->fd);
            *link = entry->next;
            std::free(entry);
        }
        return;
    }
    if (!entry) {
        entry = static_cast<watch_entry *>(std::calloc(1, sizeof(watch_entry)));
        // Without the entry only the time-outs move this socket's lookups:
        // they end FAILED rather than never.
        if (!entry)
            return;
        entry->fd.fd = fd;
        entry->fd.cb = on_fd_ready;
        entry->next = state.watches;
        state.watches = entry;
    }
    uloop_fd_add(&entry->fd, (readable ? ULOOP_READ : 0) | (writable ? ULOOP_WRITE : 0));
}

void close_channel()
{
    resolver *channel = state.channel;
    state.channel = nullptr;
    // Every socket is reported closed (on_watch) and every lookup in
    // flight is answered CANCELED (on_resolved) before this returns.
    resolver_close(channel);
    uloop_timeout_cancel(&state.timer);
}

resolver *ensure_channel()
{
    conf_stamp now = stamp_of(conf_path());
    bool changed = state.stale || !same_stamp(now, state.stamp);
    if (state.channel && changed && resolver_pending(state.channel) == 0)
        close_channel();
    if (!state.channel) {
        state.channel = resolver_open(state.resolv_conf, state.servers, on_watch, nullptr, nullptr);
        state.stamp = now;
        state.stale = false;
        state.timer.cb = on_timer;
    }
    return state.channel;
}

// ---- Lookups ---------------------------------------------------------------

void link_lookup(host_lookup *lookup)
{
    lookup->prev = state.last;
    lookup->next = nullptr;
    (state.last ? state.last->next : state.first) = lookup;
    state.last = lookup;
}

void unlink_lookup(host_lookup *lookup)
{
    (lookup->prev ? lookup->prev->next : state.first) = lookup->next;
    (lookup->next ? lookup->next->prev : state.last) = lookup->prev;
    lookup->prev = lookup->next = nullptr;
}

// The lookup is gone before done runs: done may start, cancel or end others.
void deliver(host_lookup *lookup, int status)
{
    host_lookup_fn done = lookup->done;
    name_lookup_fn name_done = lookup->name_done;
    void *context = lookup->context;
    sockaddr_storage address = lookup->address;
    char name[sizeof lookup->name];
    std::memcpy(name, lookup->name, sizeof name);
    uloop_timeout_cancel(&lookup->delivery);
    unlink_lookup(lookup);
    std::free(lookup);
    if (name_done)
        name_done(context, status, status == DIAG_LOOKUP_FOUND ? name : nullptr);
    else
        done(context, status, status == DIAG_LOOKUP_FOUND ? &address : nullptr);
}

void on_delivery(uloop_timeout *timer)
{
    auto *lookup = reinterpret_cast<host_lookup *>(timer);
    deliver(lookup, lookup->status);
}

// From the resolver, possibly from within resolver_lookup or resolver_process:
// only noted here, delivered from the loop.
void on_resolved(void *context, int status, const sockaddr_storage *address)
{
    auto *lookup = static_cast<host_lookup *>(context);
    if (lookup->forgotten) {
        std::free(lookup);
        return;
    }
    lookup->answered = true;
    lookup->status = status;
    if (address)
        lookup->address = *address;
    uloop_timeout_set(&lookup->delivery, 0);
}

void on_named(void *context, int status, const char *name)
{
    auto *lookup = static_cast<host_lookup *>(context);
    if (lookup->forgotten) {
        std::free(lookup);
        return;
    }
    lookup->answered = true;
    lookup->status = status == DIAG_LOOKUP_FOUND && name ? status : (status == DIAG_LOOKUP_FOUND ? DIAG_LOOKUP_NOT_FOUND : status);
    if (name)
        std::snprintf(lookup->name, sizeof lookup->name, "%s", name);
    uloop_timeout_set(&lookup->delivery, 0);
}

char *copy_text(const char *text)
{
    return text ? strdup(text) : nullptr;
}

} // namespace

namespace {

// A new lookup, linked and ready, or null (nothing is left behind then).
host_lookup *new_lookup(void *context)
{
    if (state.ending || !ensure_channel())
        return nullptr;
    auto *lookup = static_cast<host_lookup *>(std::calloc(1, sizeof(host_lookup)));
    if (!lookup)
        return nullptr;
    lookup->delivery.cb = on_delivery;
    lookup->context = context;
    link_lookup(lookup);
    return lookup;
}

// The resolver took it (0) or not: then it is as if it never was.
host_lookup *started(host_lookup *lookup, int rc)
{
    if (rc < 0) {
        unlink_lookup(lookup);
        std::free(lookup);
        return nullptr;
    }
    rearm_timer();
    return lookup;
}

} // namespace

host_lookup *lookup_host(const char *host, family_rule rule, host_lookup_fn done, void *context)
{
    host_lookup *lookup = host && done ? new_lookup(context) : nullptr;
    if (!lookup)
        return nullptr;
    lookup->done = done;
    return started(lookup, resolver_lookup(state.channel, host, rule, on_resolved, lookup));
}

host_lookup *lookup_name(const sockaddr_storage &address, name_lookup_fn done, void *context)
{
    host_lookup *lookup = done ? new_lookup(context) : nullptr;
    if (!lookup)
        return nullptr;
    lookup->name_done = done;
    return started(lookup, resolver_name(state.channel, reinterpret_cast<const sockaddr *>(&address), on_named,
                                         lookup));
}

void lookup_cancel(host_lookup *lookup)
{
    if (!lookup || lookup->forgotten)
        return;
    unlink_lookup(lookup);
    uloop_timeout_cancel(&lookup->delivery);
    if (lookup->answered)
        std::free(lookup);
    else
        lookup->forgotten = true; // freed when the resolver lets go of it
}

void lookups_end_all()
{
    if (state.ending)
        return;
    state.ending = true;
    close_channel();
    while (state.first)
        deliver(state.first, DIAG_LOOKUP_CANCELED);
    state.ending = false;
}

void lookups_configure(const char *resolv_conf, const char *servers)
{
    std::free(state.resolv_conf);
    std::free(state.servers);
    state.resolv_conf = copy_text(resolv_conf);
    state.servers = copy_text(servers);
    state.stale = true;
}

} // namespace diag
