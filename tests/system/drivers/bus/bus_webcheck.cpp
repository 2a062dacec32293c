// Test owner of "webcheck", the object behind the recorded web front-end
// exchanges (tests/system/test_web_bridge.py):
//   echo         replies with the arguments it received;
//   notify       sends its arguments to subscribers as "webcheck.note" and
//                completes with status 0, no reply message;
//   slow {ms}    completes with status 0 after ms milliseconds.
//   bus_webcheck [-s SOCKET]
// Prints "ready" once registered; SIGTERM ends the loop, and the object
// leaves the bus with the connection.
#include <cstdio>

extern "C" {
#include <libubus.h>
}

#include "driver.h"

namespace {

ubus_object webcheck_object;

int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    ubus_send_reply(ctx, req, msg);
    return UBUS_STATUS_OK;
}

int notify(ubus_context *ctx, ubus_object *, ubus_request_data *, const char *, blob_attr *msg)
{
    return ubus_notify(ctx, &webcheck_object, "webcheck.note", msg, -1);
}

// Slow calls wait on timers of their own; a few at once are enough for a test.
struct parked_call {
    uloop_timeout timer;
    ubus_request_data req;
    bool busy;
};
parked_call parked[8];
ubus_context *bus;

void slow_done(uloop_timeout *t)
{
    parked_call *p = reinterpret_cast<parked_call *>(t);
    ubus_complete_deferred_request(bus, &p->req, UBUS_STATUS_OK);
    p->busy = false;
}

enum { SLOW_MS, __SLOW_MAX };
const blobmsg_policy slow_policy[__SLOW_MAX] = {
    {"ms", BLOBMSG_TYPE_INT32},
};

int slow(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    blob_attr *tb[__SLOW_MAX];
    blobmsg_parse(slow_policy, __SLOW_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[SLOW_MS])
        return UBUS_STATUS_INVALID_ARGUMENT;
    for (parked_call &p : parked) {
        if (p.busy)
            continue;
        p.busy = true;
        ubus_defer_request(ctx, req, &p.req);
        p.timer.cb = slow_done;
        uloop_timeout_set(&p.timer, static_cast<int>(blobmsg_get_u32(tb[SLOW_MS])));
        return UBUS_STATUS_OK;
    }
    return UBUS_STATUS_NO_MEMORY;
}

const ubus_method webcheck_methods[] = {
    UBUS_METHOD_NOARG("echo", echo),
    UBUS_METHOD_NOARG("notify", notify),
    UBUS_METHOD("slow", slow, slow_policy),
};
ubus_object_type webcheck_type = UBUS_OBJECT_TYPE("webcheck", webcheck_methods);

} // namespace

int main(int argc, char **argv)
{
    const char *socket = nullptr;
    if (!driver::parse_socket(argc, argv, "[-s SOCKET]", &socket))
        return 2;
    bus = driver::connect_loop(socket);
    if (!bus)
        return 1;
    webcheck_object.name = "webcheck";
    webcheck_object.type = &webcheck_type;
    webcheck_object.methods = webcheck_methods;
    webcheck_object.n_methods = ARRAY_SIZE(webcheck_methods);
    int ret = ubus_add_object(bus, &webcheck_object);
    if (ret) {
        std::fprintf(stderr, "adding webcheck failed: %s\n", ubus_strerror(ret));
        return 1;
    }
    return driver::serve(bus);
}
