/*
 * Puts single DNS questions to one server over a c-ares channel and hands each outcome to a
 * callback. Opening builds the channel, narrows it to one server and, where a device or zone is
 * given, ties it to that interface. Each query then travels through c-ares as a heap record that
 * on_answer unpacks, frees and reports. The resolver's pending count goes up before a query starts
 * and down just before its callback runs. Nothing here polls: sockets are announced through
 * resolver_socket_state, and the channel has to be driven from outside.
 */
#include "diag/dns_query.h"

#include "diag/resolver_channel.h"
#include "diag/resolver_wait.h"

#include <arpa/nameser.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>

namespace diag {

namespace {

constexpr int kDnsPort = 53;

std::int64_t now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Memory exhaustion keeps its own code; every other reason c-ares gives for not opening becomes
// -EIO.
int open_error(int ares_status)
{
    return ares_status == ARES_ENOMEM ? -ENOMEM : -EIO;
}

// The channel keeps the address of r as its callback data, so r must already be where it will stay
// for the channel's life.
int make_direct_channel(resolver &r, const dns_channel_config &config)
{
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
    if (config.resolv_conf) {
        // The cast only satisfies the field's type: c-ares copies the path and does not write to
        // it.
        options.resolvconf_path = const_cast<char *>(config.resolv_conf);
        mask |= ARES_OPT_RESOLVCONF;
    }
    options.sock_state_cb = resolver_socket_state;
    options.sock_state_cb_data = &r;
    // The cast cannot overflow, because resolver_open_direct refuses time-outs above INT32_MAX
    // before it comes here.
    options.timeout = static_cast<int>(config.timeout_ms);
    // One try: the time-out is the caller's, not a round over retries.
    options.tries = 1;
    // Every response as it came: SERVFAIL and REFUSED are the result, not
    // a reason to ask again.
    options.flags = ARES_FLAG_NOCHECKRESP;
    int status = ares_init_options(&r.channel, &options, mask);
    return status == ARES_SUCCESS ? 0 : open_error(status);
}

// c-ares takes these ports in host order, hence ntohs: a sin_port with the bytes 0x14 0xE9 becomes
// 5353. A port of 0 means the DNS default.
int server_node(const sockaddr_storage &server, ares_addr_port_node &node)
{
    // Clearing also leaves next null, which makes the node a complete list of one server.
    node = {};
    if (server.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(server);
        node.family = AF_INET;
        node.addr.addr4 = in.sin_addr;
        node.udp_port = node.tcp_port = in.sin_port ? ntohs(in.sin_port) : kDnsPort;
        return 0;
    }
    if (server.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(server);
        node.family = AF_INET6;
        std::memcpy(&node.addr.addr6, &in6.sin6_addr, sizeof in6.sin6_addr);
        node.udp_port = node.tcp_port = in6.sin6_port ? ntohs(in6.sin6_port) : kDnsPort;
        return 0;
    }
    return -EINVAL;
}

int status_error(int ares_status)
{
    return ares_status == ARES_SUCCESS ? 0 : ares_status == ARES_ENOMEM ? -ENOMEM : -EINVAL;
}

// resolv.conf may list several servers: only the first is asked, so the
// result names the one server that answered (or did not).
int keep_first_server(resolver &r)
{
    ares_addr_port_node *servers = nullptr;
    if (ares_get_servers_ports(r.channel, &servers) != ARES_SUCCESS)
        return -ENOMEM;
    int rc = 0;
    // With one server or none there is nothing to cut, and rc stays 0.
    if (servers && servers->next) {
        ares_addr_port_node *rest = servers->next;
        servers->next = nullptr;
        rc = status_error(ares_set_servers_ports(r.channel, servers));
        // The list is cut only for the call above; joined again, ares_free_data releases every
        // node and not just the first.
        servers->next = rest;
    }
    ares_free_data(servers);
    return rc;
}

int use_server(resolver &r, const sockaddr_storage &server)
{
    // No address given: the channel keeps the first server its configuration supplied.
    if (server.ss_family == AF_UNSPEC)
        return keep_first_server(r);
    ares_addr_port_node node;
    if (server_node(server, node) != 0)
        return -EINVAL;
    return status_error(ares_set_servers_ports(r.channel, &node));
}

// A link-local server is reached through its zone's device: without one
// the kernel would not know which link to connect the socket on.
void bind_device(resolver &r, const dns_channel_config &config)
{
    // A device named by the caller wins over the server's zone, which is then not looked at.
    if (config.device[0]) {
        char device[IFNAMSIZ];
        std::snprintf(device, sizeof device, "%s", config.device);
        ares_set_local_dev(r.channel, device);
        return;
    }
    if (config.server.ss_family != AF_INET6)
        return;
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(config.server);
    char zone[IF_NAMESIZE];
    if (in6.sin6_scope_id != 0 && if_indextoname(in6.sin6_scope_id, zone))
        ares_set_local_dev(r.channel, zone);
}

// What one query needs once c-ares calls back. resolver_query allocates it and on_answer frees it;
// owner is borrowed and must outlive the query.
struct query_call {
    resolver *owner;
    dns_type type;
    dns_query_fn done;
    void *context;
    std::int64_t start_us;
};

// The order of the tests decides: cancellation comes before everything, then any response counts
// as answered whatever the status. So SERVFAIL with a packet is ANSWERED, while the status is
// consulted further only when no packet came.
int reply_status(int ares_status, bool response)
{
    if (ares_status == ARES_ECANCELLED || ares_status == ARES_EDESTRUCTION)
        return DIAG_QUERY_CANCELED;
    // NXDOMAIN, NODATA, SERVFAIL, REFUSED...: ares_query's status says
    // what the RCODE did, the response itself says more.
    if (response)
        return DIAG_QUERY_ANSWERED;
    if (ares_status == ARES_ETIMEOUT)
        return DIAG_QUERY_TIMED_OUT;
    // c-ares's word for every socket error: refused, unreachable, no route.
    if (ares_status == ARES_ECONNREFUSED)
        return DIAG_QUERY_UNREACHABLE;
    return DIAG_QUERY_FAILED;
}

void on_answer(void *arg, int status, int, unsigned char *packet, int length)
{
    auto *call = static_cast<query_call *>(arg);
    const bool response = packet && length > 0;
    dns_reply reply{};
    reply.status = reply_status(status, response);
    if (reply.status == DIAG_QUERY_ANSWERED) {
        reply.response_us = now_us() - call->start_us;
        // The return value is not needed: an unreadable packet leaves kDnsRcodeMalformed in the
        // answer's rcode, and the reply still counts as ANSWERED.
        dns_answer_parse(packet, static_cast<std::size_t>(length), call->type, &reply.answer);
    }
    // The count drops and the record is freed before the callback, so done already sees this query
    // as finished and may start another.
    --call->owner->pending;
    dns_query_fn done = call->done;
    void *context = call->context;
    std::free(call);
    done(context, reply);
}

} // namespace

// Returns null on failure, with the negative errno in *error when the caller wants it; success
// writes 0 there.
resolver *resolver_open_direct(const dns_channel_config &config, resolver_watch_fn watch, void *context,
                               int *error)
{
    const int family = config.server.ss_family;
    int failure = family == AF_UNSPEC || family == AF_INET || family == AF_INET6 ? 0 : -EINVAL;
    if (config.timeout_ms == 0 || config.timeout_ms > INT32_MAX)
        failure = -EINVAL;
    // Zeroed memory gives the empty watch list and the pending count of 0 that the rest relies on.
    auto *r = failure == 0 ? static_cast<resolver *>(std::calloc(1, sizeof(resolver))) : nullptr;
    if (failure == 0 && !r)
        failure = -ENOMEM;
    if (r) {
        r->watch = watch;
        r->watch_context = context;
        failure = make_direct_channel(*r, config);
        if (failure == 0) {
            // From here the channel exists, so a failure has to destroy it before r is freed; a
            // failed make_direct_channel leaves none to destroy.
            failure = use_server(*r, config.server);
            if (failure == 0)
                bind_device(*r, config);
            else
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

// A negative return means done is not called; after 0 the outcome goes to done, possibly before
// this function returns.
int resolver_query(resolver *r, const char *name, dns_type type, dns_query_fn done, void *context)
{
    if (!r || !name || !done)
        return -EINVAL;
    auto *call = static_cast<query_call *>(std::malloc(sizeof(query_call)));
    if (!call)
        return -ENOMEM;
    *call = {r, type, done, context, now_us()};
    // Counted before the call, since ares_query may fail at once and run on_answer, which lowers
    // the count and frees call, before it returns.
    ++r->pending;
    // The server and nothing else: ares_query reads no hosts file.
    ares_query(r->channel, name, ns_c_in, static_cast<int>(type), on_answer, call);
    return 0;
}

int resolver_server_asked(const resolver *r, sockaddr_storage *address)
{
    return resolver_first_server(r, address);
}

// A trailing dot is dropped, and a name without any dot gets the first search domain: "host" with
// "example.org" gives "host.example.org", while "host." gives "host". Returns the length written.
int resolver_qualify_name(const resolver *r, const char *host, char *out, std::size_t size)
{
    if (!r || !host || !out || size == 0)
        return -EINVAL;
    out[0] = '\0';
    std::size_t length = std::strlen(host);
    const bool rooted = length > 0 && host[length - 1] == '.';
    if (rooted)
        --length;
    const bool qualified = rooted || std::memchr(host, '.', length) != nullptr;
    ares_options options{};
    int mask = 0;
    const bool saved = !qualified && ares_save_options(r->channel, &options, &mask) == ARES_SUCCESS;
    // This points into options, so the text must be formatted before ares_destroy_options.
    const char *domain = saved && options.ndomains > 0 ? options.domains[0] : nullptr;
    int written = domain ? std::snprintf(out, size, "%.*s.%s", static_cast<int>(length), host, domain)
                         : std::snprintf(out, size, "%.*s", static_cast<int>(length), host);
    if (saved)
        ares_destroy_options(&options);
    // snprintf returns the length it needed, so size or more means the text was cut: 16 characters
    // need a size of 17. A cut name is never handed out.
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        out[0] = '\0';
        return -ENAMETOOLONG;
    }
    return written;
}

} // namespace diag
