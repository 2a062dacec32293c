/*
 * Turns c-ares's callback lookups into blocking calls on the caller's thread. Each lookup starts
 * its query with a wait record on its own stack, then run_until polls the channel's sockets until
 * the callback marks that record finished. The record, and any caller buffer it points to, must
 * outlive the callback, so when the loop gives up it first cancels what is pending. Queries handed
 * straight to c-ares are counted in the resolver's pending field, up before the call and down in
 * the callback. The last two functions only read the channel's settings and never wait.
 */
#include "diag/resolver_wait.h"

#include "diag/resolver_channel.h"
#include "diag/resolver_policy.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>

namespace diag {

namespace {

void process_ready(resolver &r, const pollfd *fds, nfds_t count)
{
    for (nfds_t i = 0; i < count; ++i) {
        short events = fds[i].revents;
        if (events == 0)
            continue;
        // An error or a hang-up is read too: that is how c-ares learns of it.
        bool readable = events & (POLLIN | POLLERR | POLLHUP);
        bool writable = events & POLLOUT;
        // -1 is c-ares's "no socket", so a socket that is only writable is processed for writing
        // alone.
        resolver_process(&r, readable ? fds[i].fd : -1, writable ? fds[i].fd : -1);
    }
}

// Runs the channel until finished is set (by a callback): 0, or a negated
// errno when poll fails; every pending lookup has then been cancelled, so
// each callback has run.
int run_until(resolver &r, const bool &finished)
{
    // The flag lives in the caller's wait record and may be set already, when the lookup ended
    // while being started; the loop is then skipped.
    while (!finished) {
        // Rebuilt on every pass, since processing can open or close sockets or change the
        // direction waited for. The array relies on watched_count staying within
        // kResolverWatchedMax.
        pollfd fds[kResolverWatchedMax];
        nfds_t count = 0;
        for (std::size_t i = 0; i < r.watched_count; ++i)
            fds[count++] = {r.watched[i].fd,
                            static_cast<short>((r.watched[i].readable ? POLLIN : 0) |
                                               (r.watched[i].writable ? POLLOUT : 0)),
                            0};
        std::int64_t wait = resolver_timeout_ms(&r);
        if (count == 0 && wait < 0) {
            // Nothing left that could end the lookup: never wait for ever.
            resolver_cancel_all(&r);
            return -EIO;
        }
        // A negative wait means no limit to poll, and gets this far only with a socket to watch.
        // Clipping a huge wait to INT_MAX costs at most an extra pass.
        int ready = ::poll(fds, count, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            // Saved first, because the callbacks run by the cancelling may change errno.
            int error = errno;
            resolver_cancel_all(&r);
            return -error;
        }
        // No socket is ready, but c-ares must still run to resend or give up on queries whose time
        // is over.
        if (ready == 0)
            resolver_process(&r, -1, -1);
        else
            process_ready(r, fds, count);
    }
    return 0;
}

struct host_wait {
    bool finished = false;
    int status = DIAG_LOOKUP_FAILED;
    sockaddr_storage address{};
};

void on_host(void *context, int status, const sockaddr_storage *address)
{
    auto &wait = *static_cast<host_wait *>(context);
    wait.status = status;
    if (address)
        wait.address = *address;
    wait.finished = true;
}

} // namespace

// A negative start code is returned as it is, while a failed loop becomes DIAG_LOOKUP_FAILED. The
// address is written only when one was found.
int lookup_host_wait(resolver *r, const char *host, family_rule rule, sockaddr_storage *address)
{
    if (!r)
        return DIAG_LOOKUP_FAILED;
    host_wait wait;
    int started = resolver_lookup(r, host, rule, on_host, &wait);
    if (started < 0)
        return started;
    if (run_until(*r, wait.finished) < 0)
        return DIAG_LOOKUP_FAILED;
    if (wait.status == DIAG_LOOKUP_FOUND && address)
        *address = wait.address;
    return wait.status;
}

namespace {

struct addresses_wait {
    resolver *owner;
    bool finished = false;
    int status = DIAG_LOOKUP_FAILED;
    ares_addrinfo *result = nullptr;
};

void on_addresses(void *arg, int status, int, ares_addrinfo *result)
{
    auto &wait = *static_cast<addresses_wait *>(arg);
    --wait.owner->pending;
    wait.status = lookup_status(status);
    // The callback owns the result from here on; lookup_addresses_wait frees it.
    wait.result = result;
    wait.finished = true;
}

// false when each asked to stop.
bool list_family(const ares_addrinfo_node *nodes, int family, address_each_fn each, void *context)
{
    for (const ares_addrinfo_node *node = nodes; node; node = node->ai_next)
        if (node->ai_family == family && node->ai_addr && !each(context, node->ai_addr))
            return false;
    return true;
}

} // namespace

// The addresses passed to each are valid only during that call, so it must copy what it keeps. A
// numeric host is passed on without a query.
int lookup_addresses_wait(resolver *r, const char *name, address_each_fn each, void *context)
{
    if (!r || !name)
        return DIAG_LOOKUP_FAILED;
    sockaddr_storage literal{};
    switch (parse_host_literal(name, literal)) {
    case literal_kind::address:
        each(context, reinterpret_cast<const sockaddr *>(&literal));
        return DIAG_LOOKUP_FOUND;
    case literal_kind::bad:
        return DIAG_LOOKUP_NOT_FOUND;
    case literal_kind::none:
        break;
    }
    addresses_wait wait{r};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    // Counted before the call, as c-ares may run the callback, which counts down, before it
    // returns.
    ++r->pending;
    ares_getaddrinfo(r->channel, name, nullptr, &hints, on_addresses, &wait);
    if (run_until(*r, wait.finished) < 0)
        wait.status = DIAG_LOOKUP_FAILED;
    const ares_addrinfo_node *nodes = wait.result ? wait.result->nodes : nullptr;
    if (wait.status == DIAG_LOOKUP_FOUND && !nodes)
        wait.status = DIAG_LOOKUP_NOT_FOUND;
    // IPv4 comes before IPv6, with c-ares's order kept within each family: answers v6 A, v4 B, v6
    // C are given as B, A, C. If each stops during IPv4, IPv6 is skipped and the status stays
    // found.
    if (wait.status == DIAG_LOOKUP_FOUND && list_family(nodes, AF_INET, each, context))
        list_family(nodes, AF_INET6, each, context);
    if (wait.result)
        ares_freeaddrinfo(wait.result);
    return wait.status;
}

namespace {

struct name_wait {
    resolver *owner;
    char *name;
    std::size_t size;
    bool finished = false;
    int status = DIAG_LOOKUP_FAILED;
};

void on_name(void *arg, int status, int, char *node, char *)
{
    auto &wait = *static_cast<name_wait *>(arg);
    --wait.owner->pending;
    wait.status = lookup_status(status);
    if (wait.status == DIAG_LOOKUP_FOUND && !node)
        wait.status = DIAG_LOOKUP_NOT_FOUND;
    if (wait.status == DIAG_LOOKUP_FOUND) {
        // A long name is cut to fit: with size 8, "router.lan" is stored as "router." and its
        // terminator. lookup_name_wait refuses size 0, which would make size - 1 wrap round.
        std::size_t length = strnlen(node, wait.size - 1);
        std::memcpy(wait.name, node, length);
        wait.name[length] = '\0';
    }
    wait.finished = true;
}

} // namespace

int lookup_name_wait(resolver *r, const sockaddr *address, char *name, std::size_t size)
{
    if (!r || !address || !name || size == 0)
        return DIAG_LOOKUP_FAILED;
    socklen_t length = 0;
    if (address->sa_family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (address->sa_family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return DIAG_LOOKUP_NOT_FOUND;
    name_wait wait{r, name, size};
    ++r->pending;
    // A name or nothing: the caller has the numeric text already.
    ares_getnameinfo(r->channel, address, length, ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD, on_name,
                     &wait);
    if (run_until(*r, wait.finished) < 0)
        return DIAG_LOOKUP_FAILED;
    return wait.status;
}

int resolver_first_server(const resolver *r, sockaddr_storage *address)
{
    if (!r || !address)
        return -EINVAL;
    ares_addr_port_node *servers = nullptr;
    if (ares_get_servers_ports(r->channel, &servers) != ARES_SUCCESS)
        return -ENOMEM;
    if (!servers)
        return -ENOENT;
    constexpr int kDnsPort = 53;
    // A port of 0 means that none was set, so it becomes 53.
    std::uint16_t port = htons(static_cast<std::uint16_t>(servers->udp_port ? servers->udp_port : kDnsPort));
    *address = {};
    if (servers->family == AF_INET) {
        auto &in = reinterpret_cast<sockaddr_in &>(*address);
        in.sin_family = AF_INET;
        in.sin_addr = servers->addr.addr4;
        in.sin_port = port;
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(*address);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, &servers->addr.addr6, sizeof in6.sin6_addr);
        in6.sin6_port = port;
    }
    ares_free_data(servers);
    return 0;
}

int resolver_configured_times(const resolver *r, resolver_times *times)
{
    if (!r || !times)
        return -EINVAL;
    ares_options options{};
    int mask = 0;
    // The saved options hold allocated copies, hence ares_destroy_options once both numbers are
    // read.
    if (ares_save_options(r->channel, &options, &mask) != ARES_SUCCESS)
        return -ENOMEM;
    times->timeout_ms = options.timeout;
    times->attempts = options.tries;
    ares_destroy_options(&options);
    return 0;
}

} // namespace diag
