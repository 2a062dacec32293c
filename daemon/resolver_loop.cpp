// Stand-in until the resolver lands: the lookup runs on the next loop turn.
#include "resolver_loop.h"

#include <cstddef>
#include <cstring>
#include "diag/unique.h"

extern "C" {
#include <libubox/uloop.h>
}

namespace diag {

struct host_lookup {
    uloop_timeout turn;
    char host[256];
    family_rule rule;
    host_lookup_fn done;
    void *context;
    host_lookup *next;
};

namespace {
host_lookup *pending = nullptr;

void forget(host_lookup *lookup)
{
    for (host_lookup **at = &pending; *at; at = &(*at)->next)
        if (*at == lookup) {
            *at = lookup->next;
            return;
        }
}

void on_turn(uloop_timeout *timer)
{
    auto *lookup = reinterpret_cast<host_lookup *>(timer);
    forget(lookup);
    sockaddr_storage address{};
    int rc = resolve_host(lookup->host, lookup->rule, address);
    host_lookup_fn done = lookup->done;
    void *context = lookup->context;
    malloc_delete(lookup);
    done(context, rc == 0 ? 0 : DIAG_LOOKUP_NOT_FOUND, rc == 0 ? &address : nullptr);
}
} // namespace

host_lookup *lookup_host(const char *host, family_rule rule, host_lookup_fn done, void *context)
{
    auto *lookup = malloc_new<host_lookup>();
    if (!lookup || std::strlen(host) >= sizeof lookup->host) {
        malloc_delete(lookup);
        return nullptr;
    }
    std::strcpy(lookup->host, host);
    lookup->rule = rule;
    lookup->done = done;
    lookup->context = context;
    lookup->turn.cb = on_turn;
    lookup->next = pending;
    pending = lookup;
    uloop_timeout_set(&lookup->turn, 0);
    return lookup;
}

void lookup_cancel(host_lookup *lookup)
{
    uloop_timeout_cancel(&lookup->turn);
    forget(lookup);
    malloc_delete(lookup);
}

void lookups_end_all()
{
    while (pending) {
        host_lookup *lookup = pending;
        pending = lookup->next;
        uloop_timeout_cancel(&lookup->turn);
        host_lookup_fn done = lookup->done;
        void *context = lookup->context;
        malloc_delete(lookup);
        done(context, DIAG_LOOKUP_CANCELED, nullptr);
    }
}

} // namespace diag
