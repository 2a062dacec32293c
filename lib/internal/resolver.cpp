#include "diag/resolv_conf.h"
#include "diag/resolver_channel.h"
#include "diag/resolver_policy.h"

#include <cerrno>
#include <cstdlib>

namespace diag {

namespace {

constexpr const char *kResolvConf = "/etc/resolv.conf";
// The hosts file, then the servers: what glibc's usual nsswitch.conf says
// and what musl always does.
char kLookupOrder[] = "fb";

resolver_watched *find_watched(resolver &r, int fd)
{
    for (std::size_t i = 0; i < r.watched_count; ++i)
        if (r.watched[i].fd == fd)
            return &r.watched[i];
    return nullptr;
}

void note_watched(resolver &r, int fd, bool readable, bool writable)
{
    resolver_watched *entry = find_watched(r, fd);
    if (!readable && !writable) {
        if (entry)
            *entry = r.watched[--r.watched_count];
        return;
    }
    if (!entry) {
        // c-ares keeps no more than this per channel in its own getsock
        // account: a descriptor past it would only be served by time-outs.
        if (r.watched_count == kResolverWatchedMax)
            return;
        entry = &r.watched[r.watched_count++];
        entry->fd = fd;
    }
    entry->readable = readable;
    entry->writable = writable;
}

} // namespace

void resolver_socket_state(void *data, ares_socket_t fd, int readable, int writable)
{
    resolver &r = *static_cast<resolver *>(data);
    note_watched(r, fd, readable != 0, writable != 0);
    if (r.watch)
        r.watch(r.watch_context, fd, readable != 0, writable != 0);
}

namespace {

int open_error(int ares_status)
{
    return ares_status == ARES_ENOMEM ? -ENOMEM : -EIO;
}

int make_channel(resolver &r, const char *resolv_conf)
{
    resolver_times times = read_resolver_times(resolv_conf ? resolv_conf : kResolvConf);
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.sock_state_cb = resolver_socket_state;
    options.sock_state_cb_data = &r;
    options.lookups = kLookupOrder;
    options.timeout = times.timeout_ms;
    options.tries = times.attempts;
    if (resolv_conf) {
        options.resolvconf_path = const_cast<char *>(resolv_conf);
        mask |= ARES_OPT_RESOLVCONF;
    }
    int status = ares_init_options(&r.channel, &options, mask);
    return status == ARES_SUCCESS ? 0 : open_error(status);
}

// One lookup of the policy: one c-ares query for a forced family; for any,
// an A and an AAAA query at once, rather than one of family AF_UNSPEC, which
// c-ares ends only when both are answered: a server that drops AAAA queries
// (old forwarders do) would then hold every IPv4 answer for its time-outs.
// An IPv4 address ends the lookup at once; the AAAA query is then ignored.
struct host_query;

struct query_leg {
    host_query *query;
    family_rule rule; // the family this query asks for
};

constexpr int kUndecided = -1;

struct host_query {
    resolver *owner;
    family_rule rule;
    host_lookup_fn done;
    void *context;
    int out;      // c-ares queries that have not called back
    bool reported; // done has run
    int status4;   // any: each family's outcome (kUndecided until known)
    int status6;
    sockaddr_storage address6;
    query_leg legs[2];
};

void report(host_query &query, int status, const sockaddr_storage *address)
{
    query.reported = true;
    --query.owner->pending;
    query.done(query.context, status, status == DIAG_LOOKUP_FOUND ? address : nullptr);
}

// Both families have answered and IPv4 gave nothing: IPv6 if it gave an
// address; otherwise a definite "no such name or record" from either wins
// over a failure of the other.
void report_any(host_query &query)
{
    if (query.status6 == DIAG_LOOKUP_FOUND)
        report(query, DIAG_LOOKUP_FOUND, &query.address6);
    else if (query.status4 == DIAG_LOOKUP_NOT_FOUND || query.status6 == DIAG_LOOKUP_NOT_FOUND)
        report(query, DIAG_LOOKUP_NOT_FOUND, nullptr);
    else
        report(query, DIAG_LOOKUP_FAILED, nullptr);
}

void settle(host_query &query, family_rule family, int status, const sockaddr_storage &address)
{
    if (query.rule != family_rule::any || status == DIAG_LOOKUP_CANCELED) {
        report(query, status, &address);
        return;
    }
    if (family == family_rule::ipv4) {
        query.status4 = status;
        if (status == DIAG_LOOKUP_FOUND) {
            report(query, status, &address);
            return;
        }
    } else {
        query.status6 = status;
        query.address6 = address;
    }
    if (query.status4 != kUndecided && query.status6 != kUndecided)
        report_any(query);
}

void leg_done(host_query *query)
{
    if (--query->out == 0)
        std::free(query);
}

void on_addrinfo(void *arg, int status, int, ares_addrinfo *result)
{
    auto &leg = *static_cast<query_leg *>(arg);
    host_query *query = leg.query;
    sockaddr_storage address{};
    int outcome = lookup_status(status);
    if (outcome == DIAG_LOOKUP_FOUND)
        outcome = pick_address(result ? result->nodes : nullptr, leg.rule, address);
    if (result)
        ares_freeaddrinfo(result);
    if (!query->reported)
        settle(*query, leg.rule, outcome, address);
    leg_done(query);
}

void send_leg(resolver &r, const char *host, query_leg &leg)
{
    ares_addrinfo_hints hints{};
    hints.ai_family = rule_family(leg.rule);
    // The answer's own order: the first address of a family is the one the
    // zone lists first, as gethostbyname gave it (c-ares would otherwise sort
    // by RFC 6724, connecting a socket to each address to do so).
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(r.channel, host, nullptr, &hints, on_addrinfo, &leg);
}

} // namespace

resolver *resolver_open(const char *resolv_conf, const char *servers, resolver_watch_fn watch,
                        void *context, int *error)
{
    int failure = 0;
    auto *r = static_cast<resolver *>(std::calloc(1, sizeof(resolver)));
    if (!r)
        failure = -ENOMEM;
    if (r) {
        r->watch = watch;
        r->watch_context = context;
        failure = make_channel(*r, resolv_conf);
    }
    if (failure == 0 && servers) {
        int status = ares_set_servers_ports_csv(r->channel, servers);
        if (status != ARES_SUCCESS) {
            failure = status == ARES_ENOMEM ? -ENOMEM : -EINVAL;
            ares_destroy(r->channel);
        }
    }
    if (failure != 0) {
        std::free(r);
        r = nullptr;
    }
    if (error)
        *error = failure;
    return r;
}

void resolver_close(resolver *r)
{
    if (!r)
        return;
    // Pending lookups end here (ARES_EDESTRUCTION), and every socket is
    // reported closed.
    ares_destroy(r->channel);
    while (r->watched_count > 0) {
        int fd = r->watched[r->watched_count - 1].fd;
        resolver_socket_state(r, fd, 0, 0);
    }
    std::free(r);
}

int resolver_lookup(resolver *r, const char *host, family_rule rule, host_lookup_fn done,
                    void *context)
{
    if (!r || !host || !done)
        return -EINVAL;
    sockaddr_storage literal{};
    switch (parse_host_literal(host, literal)) {
    case literal_kind::address: {
        int status = literal_status(literal, rule);
        done(context, status, status == DIAG_LOOKUP_FOUND ? &literal : nullptr);
        return 0;
    }
    case literal_kind::bad:
        done(context, DIAG_LOOKUP_NOT_FOUND, nullptr);
        return 0;
    case literal_kind::none:
        break;
    }
    auto *query = static_cast<host_query *>(std::calloc(1, sizeof(host_query)));
    if (!query)
        return -ENOMEM;
    bool both = rule == family_rule::any;
    query->owner = r;
    query->rule = rule;
    query->done = done;
    query->context = context;
    query->out = both ? 2 : 1;
    query->status4 = query->status6 = kUndecided;
    query->legs[0] = {query, both ? family_rule::ipv4 : rule};
    query->legs[1] = {query, family_rule::ipv6};
    ++r->pending;
    send_leg(*r, host, query->legs[0]);
    if (!both)
        return 0;
    // A hosts-file entry may have answered already: then nothing is asked.
    if (query->reported)
        leg_done(query);
    else
        send_leg(*r, host, query->legs[1]);
    return 0;
}

namespace {

struct name_query {
    resolver *owner;
    name_lookup_fn done;
    void *context;
};

void on_name(void *arg, int status, int, char *node, char *)
{
    auto *query = static_cast<name_query *>(arg);
    --query->owner->pending;
    int result = lookup_status(status);
    if (result == DIAG_LOOKUP_FOUND && !node)
        result = DIAG_LOOKUP_NOT_FOUND;
    name_lookup_fn done = query->done;
    void *context = query->context;
    std::free(query);
    done(context, result, result == DIAG_LOOKUP_FOUND ? node : nullptr);
}

} // namespace

int resolver_name(resolver *r, const sockaddr *address, name_lookup_fn done, void *context)
{
    if (!r || !address || !done)
        return -EINVAL;
    socklen_t length = 0;
    if (address->sa_family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (address->sa_family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return -EAFNOSUPPORT;
    auto *query = static_cast<name_query *>(std::malloc(sizeof(name_query)));
    if (!query)
        return -ENOMEM;
    *query = {r, done, context};
    ++r->pending;
    // A name or nothing: the caller has the numeric text already.
    ares_getnameinfo(r->channel, address, length, ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD, on_name, query);
    return 0;
}

int resolver_pending(const resolver *r)
{
    return r ? r->pending : 0;
}

std::int64_t resolver_timeout_ms(resolver *r)
{
    timeval room{};
    const timeval *next = r ? ares_timeout(r->channel, nullptr, &room) : nullptr;
    if (!next)
        return -1;
    return static_cast<std::int64_t>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
}

void resolver_process(resolver *r, int readable_fd, int writable_fd)
{
    if (!r)
        return;
    ares_process_fd(r->channel, readable_fd < 0 ? ARES_SOCKET_BAD : readable_fd,
                    writable_fd < 0 ? ARES_SOCKET_BAD : writable_fd);
}

void resolver_cancel_all(resolver *r)
{
    if (r)
        ares_cancel(r->channel);
}

} // namespace diag
