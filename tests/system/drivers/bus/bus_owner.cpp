// Test owner of bus objects: "probe" (ping/tracert with the argument tables
// of the daemon), "silent" (its one method never answers), "relay" (its
// method "call" calls another object's method from inside the handler, for
// 1 s at most, and returns that call's status) and "gone" (removes itself
// 0.5 s after it got a subscriber).
//   bus_owner [-s SOCKET] probe|silent|relay|gone...
// Prints "ready" on stdout once every object is registered, then serves.
// Whenever "probe" gains a subscriber it notifies "update" {"value":42}
// twice, first waiting up to 1 s for the answers, then wanting none; it
// prints "subscribers <name> 0|1" on each change and "notified <status>"
// after each notification. "silent" prints "parked" for each call it holds.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libubus.h>
}

#include "driver.h"

namespace {

enum { PING_HOST, PING_TIMEOUT, PING_COUNT, PING_SIZE, __PING_MAX };
const blobmsg_policy ping_policy[__PING_MAX] = {
    {"host", BLOBMSG_TYPE_STRING},
    {"timeout", BLOBMSG_TYPE_INT32},
    {"count", BLOBMSG_TYPE_INT32},
    {"size", BLOBMSG_TYPE_INT32},
};

enum { TRACERT_HOST, TRACERT_TIMEOUT, __TRACERT_MAX };
const blobmsg_policy tracert_policy[__TRACERT_MAX] = {
    {"host", BLOBMSG_TYPE_STRING},
    {"timeout", BLOBMSG_TYPE_INT32},
};

blob_buf reply;
ubus_context *bus;

// The reply of the recorded "count 7" call: every blobmsg shape once.
void send_sample_reply(ubus_context *ctx, ubus_request_data *req, const char *host)
{
    blob_buf_init(&reply, 0);
    blobmsg_add_string(&reply, "host", host);
    blobmsg_add_u32(&reply, "count", 7);
    blobmsg_add_u8(&reply, "ok", 1);
    void *list = blobmsg_open_array(&reply, "list");
    blobmsg_add_u32(&reply, nullptr, 1);
    blobmsg_add_string(&reply, nullptr, "two");
    blobmsg_close_array(&reply, list);
    void *nested = blobmsg_open_table(&reply, "nested");
    blobmsg_add_u64(&reply, "big", 5000000000ULL);
    blobmsg_close_table(&reply, nested);
    ubus_send_reply(ctx, req, reply.head);
}

int probe_ping(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[__PING_MAX];
    blobmsg_parse(ping_policy, __PING_MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
    if (!tb[PING_HOST])
        return UBUS_STATUS_INVALID_ARGUMENT;
    const char *host = blobmsg_get_string(tb[PING_HOST]);
    // host "fd": the caller handed us a descriptor to write to.
    if (std::strcmp(host, "fd") == 0) {
        int fd = ubus_request_get_caller_fd(req);
        if (fd >= 0) {
            ssize_t n = write(fd, "probe\n", 6);
            (void)n;
            close(fd);
        }
    }
    if (tb[PING_COUNT] && blobmsg_get_u32(tb[PING_COUNT]) == 7)
        send_sample_reply(ctx, req, host);
    return UBUS_STATUS_OK;
}

int probe_tracert(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[__TRACERT_MAX];
    blobmsg_parse(tracert_policy, __TRACERT_MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
    if (!tb[TRACERT_HOST])
        return UBUS_STATUS_INVALID_ARGUMENT;
    // timeout 42: hand the caller a descriptor with the answer.
    if (tb[TRACERT_TIMEOUT] && blobmsg_get_u32(tb[TRACERT_TIMEOUT]) == 42)
        ubus_request_set_fd(ctx, req, open("/dev/null", O_RDONLY | O_CLOEXEC));
    return UBUS_STATUS_OK;
}

ubus_request_data parked[64];
int n_parked;

int silent_wait(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
    // Never answered: the caller has to time out.
    ubus_defer_request(ctx, req, &parked[n_parked % 64]);
    n_parked++;
    std::printf("parked\n");
    std::fflush(stdout);
    return UBUS_STATUS_OK;
}

enum { RELAY_OBJECT, RELAY_METHOD, __RELAY_MAX };
const blobmsg_policy relay_policy[__RELAY_MAX] = {
    {"object", BLOBMSG_TYPE_STRING},
    {"method", BLOBMSG_TYPE_STRING},
};

int relay_call(ubus_context *ctx, ubus_object *, ubus_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[__RELAY_MAX];
    blobmsg_parse(relay_policy, __RELAY_MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
    if (!tb[RELAY_OBJECT] || !tb[RELAY_METHOD])
        return UBUS_STATUS_INVALID_ARGUMENT;
    uint32_t id = 0;
    int ret = ubus_lookup_id(ctx, blobmsg_get_string(tb[RELAY_OBJECT]), &id);
    if (ret)
        return ret;
    blob_buf_init(&reply, 0);
    return ubus_invoke(ctx, id, blobmsg_get_string(tb[RELAY_METHOD]), reply.head, nullptr, nullptr, 1000);
}

const ubus_method relay_methods[] = {
    UBUS_METHOD("call", relay_call, relay_policy),
};
ubus_object_type relay_type = UBUS_OBJECT_TYPE("relay", relay_methods);
ubus_object relay_object = {
    .avl = {},
    .name = "relay",
    .id = 0,
    .path = nullptr,
    .type = &relay_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = relay_methods,
    .n_methods = ARRAY_SIZE(relay_methods),
};

const ubus_method probe_methods[] = {
    UBUS_METHOD("ping", probe_ping, ping_policy),
    UBUS_METHOD("tracert", probe_tracert, tracert_policy),
};
ubus_object_type probe_type = UBUS_OBJECT_TYPE("probe", probe_methods);
ubus_object *notified; // "probe", once registered

void notify_twice(uloop_timeout *)
{
    blob_buf_init(&reply, 0);
    blobmsg_add_u32(&reply, "value", 42);
    std::printf("notified %d\n", ubus_notify(bus, notified, "update", reply.head, 1000));
    std::printf("notified %d\n", ubus_notify(bus, notified, "update", reply.head, -1));
    std::fflush(stdout);
}

uloop_timeout notify_timer = {{nullptr, nullptr}, false, notify_twice, {0, 0}};

void report_subscribers(ubus_object *obj)
{
    std::printf("subscribers %s %d\n", obj->name, obj->has_subscribers ? 1 : 0);
    std::fflush(stdout);
}

// Notifying from the loop rather than from inside the broker's notice.
void probe_subscribed(ubus_context *, ubus_object *obj)
{
    report_subscribers(obj);
    notified = obj;
    if (obj->has_subscribers)
        uloop_timeout_set(&notify_timer, 0);
}

ubus_object probe_object = {
    .avl = {},
    .name = "probe",
    .id = 0,
    .path = nullptr,
    .type = &probe_type,
    .subscribe_cb = probe_subscribed,
    .has_subscribers = false,
    .methods = probe_methods,
    .n_methods = ARRAY_SIZE(probe_methods),
};

const ubus_method silent_methods[] = {
    UBUS_METHOD_NOARG("wait", silent_wait),
};
ubus_object_type silent_type = UBUS_OBJECT_TYPE("silent", silent_methods);
ubus_object silent_object = {
    .avl = {},
    .name = "silent",
    .id = 0,
    .path = nullptr,
    .type = &silent_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = silent_methods,
    .n_methods = ARRAY_SIZE(silent_methods),
};

ubus_object *removed;

uloop_timeout removal_timer = {{nullptr, nullptr}, false,
                               [](uloop_timeout *) { ubus_remove_object(bus, removed); }, {0, 0}};

void gone_subscribed(ubus_context *, ubus_object *obj)
{
    report_subscribers(obj);
    removed = obj;
    if (obj->has_subscribers)
        uloop_timeout_set(&removal_timer, 500);
}

const ubus_method gone_methods[] = {
    UBUS_METHOD_NOARG("wait", silent_wait),
};
ubus_object_type gone_type = UBUS_OBJECT_TYPE("gone", gone_methods);
ubus_object gone_object = {
    .avl = {},
    .name = "gone",
    .id = 0,
    .path = nullptr,
    .type = &gone_type,
    .subscribe_cb = gone_subscribed,
    .has_subscribers = false,
    .methods = gone_methods,
    .n_methods = ARRAY_SIZE(gone_methods),
};

} // namespace

int main(int argc, char **argv)
{
    const char *socket = nullptr;
    if (!driver::parse_socket(argc, argv, "[-s SOCKET] probe|silent...", &socket))
        return 2;
    ubus_context *ctx = driver::connect_loop(socket);
    bus = ctx;
    if (!ctx)
        return 1;
    for (int i = optind; i < argc; i++) {
        ubus_object *obj = std::strcmp(argv[i], "probe") == 0    ? &probe_object
                           : std::strcmp(argv[i], "silent") == 0 ? &silent_object
                           : std::strcmp(argv[i], "relay") == 0  ? &relay_object
                           : std::strcmp(argv[i], "gone") == 0   ? &gone_object
                                                                 : nullptr;
        int ret = obj ? ubus_add_object(ctx, obj) : UBUS_STATUS_INVALID_ARGUMENT;
        if (ret) {
            std::fprintf(stderr, "Failed to add object %s: %s\n", argv[i], ubus_strerror(ret));
            ubus_free(ctx);
            return 1;
        }
    }
    return driver::serve(ctx);
}
