// Test subscriber: one subscriber object following the given objects.
//   bus_subscriber [-s SOCKET] [-n COUNT] [-r STATUS] [-d] [-u] PATH...
// Prints "ready" once subscribed, then per notification
// "notify <type> <user> <group> <json>", answering it with STATUS (-r,
// default 0; -r -1 never answers), with -d after one reply {"ack":true}, and
// "removed <id>" (8 hex digits) when a followed object goes away. After
// COUNT notifications (-n) it unsubscribes again with -u, then exits 0.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubus.h>
}

#include "driver.h"

namespace {

ubus_subscriber subscriber;
int wanted = -1;
int answer = 0;
bool data_reply;
int seen;
blob_buf reply;
ubus_request_data parked[16];

int on_notify(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *type, blob_attr *msg)
{
    char *json = blobmsg_format_json(msg, true);
    std::printf("notify %s %s %s %s\n", type, req->acl.user ? req->acl.user : "-",
                req->acl.group ? req->acl.group : "-", json ? json : "?");
    std::fflush(stdout);
    std::free(json);
    if (++seen == wanted)
        uloop_end();
    if (answer < 0) {
        ubus_defer_request(ctx, req, &parked[seen % 16]);
        return UBUS_STATUS_OK;
    }
    if (data_reply) {
        blob_buf_init(&reply, 0);
        blobmsg_add_u8(&reply, "ack", 1);
        ubus_send_reply(ctx, req, reply.head);
    }
    return answer;
}

void on_remove(ubus_context *, ubus_subscriber *, uint32_t id)
{
    std::printf("removed %08x\n", id);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const char *socket = nullptr;
    bool unsubscribe = false;
    int opt;
    while ((opt = getopt(argc, argv, "s:n:r:du")) != -1) {
        switch (opt) {
        case 's': socket = optarg; break;
        case 'n': wanted = std::atoi(optarg); break;
        case 'r': answer = std::atoi(optarg); break;
        case 'd': data_reply = true; break;
        case 'u': unsubscribe = true; break;
        default:
            std::fprintf(stderr, "usage: %s [-s SOCKET] [-n COUNT] [-r STATUS] [-d] [-u] PATH...\n", argv[0]);
            return 2;
        }
    }
    ubus_context *ctx = driver::connect_loop(socket);
    if (!ctx)
        return 1;
    subscriber.cb = on_notify;
    subscriber.remove_cb = on_remove;
    int ret = ubus_register_subscriber(ctx, &subscriber);
    for (int i = optind; i < argc && !ret; i++) {
        uint32_t id = 0;
        ret = ubus_lookup_id(ctx, argv[i], &id);
        if (!ret)
            ret = ubus_subscribe(ctx, &subscriber, id);
    }
    if (ret) {
        std::fprintf(stderr, "subscribing failed: %s\n", ubus_strerror(ret));
        ubus_free(ctx);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (wanted != 0)
        uloop_run();
    for (int i = optind; i < argc && unsubscribe && !ret; i++) {
        uint32_t id = 0;
        ret = ubus_lookup_id(ctx, argv[i], &id);
        if (!ret)
            ret = ubus_unsubscribe(ctx, &subscriber, id);
    }
    ubus_free(ctx);
    uloop_done();
    return ret ? 1 : 0;
}
