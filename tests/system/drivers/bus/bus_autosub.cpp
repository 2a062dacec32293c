// Test subscriber that follows objects by name, through a connection that
// comes back on its own after the broker went away.
//   bus_autosub [-s SOCKET] PATH...
// Prints "ready" once registered; "offered <path> 0|1" for every object the
// library asks about (1: one of the PATHs, so followed); then per
// notification "notify <type> <json>" (answered 0) and "removed <path>" when
// a followed object goes away.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubus.h>
}

#include "driver.h"

namespace {

ubus_auto_conn conn;
ubus_subscriber subscriber;
char **wanted;
int n_wanted;

bool offered(ubus_context *, ubus_subscriber *, const char *path)
{
    bool follow = false;
    for (int i = 0; i < n_wanted && !follow; i++)
        follow = std::strcmp(wanted[i], path) == 0;
    std::printf("offered %s %d\n", path, follow ? 1 : 0);
    std::fflush(stdout);
    return follow;
}

int on_notify(ubus_context *, ubus_object *, ubus_request_data *, const char *type, blob_attr *msg)
{
    char *json = blobmsg_format_json(msg, true);
    std::printf("notify %s %s\n", type, json ? json : "?");
    std::fflush(stdout);
    std::free(json);
    return UBUS_STATUS_OK;
}

void on_remove(ubus_context *, ubus_subscriber *, uint32_t)
{
    std::printf("removed\n");
    std::fflush(stdout);
}

void connected(ubus_context *ctx)
{
    subscriber.cb = on_notify;
    subscriber.remove_cb = on_remove;
    subscriber.new_obj_cb = offered;
    int ret = ubus_register_subscriber(ctx, &subscriber);
    if (ret) {
        std::fprintf(stderr, "registering failed: %s\n", ubus_strerror(ret));
        std::exit(1);
    }
    std::printf("ready\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (!driver::parse_socket(argc, argv, "[-s SOCKET] PATH...", &conn.path))
        return 2;
    wanted = argv + optind;
    n_wanted = argc - optind;
    if (uloop_init() != 0)
        return 1;
    conn.cb = connected;
    ubus_auto_connect(&conn);
    uloop_run();
    ubus_auto_shutdown(&conn);
    uloop_done();
    return 0;
}
