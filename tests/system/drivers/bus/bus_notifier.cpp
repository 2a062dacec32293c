// Test owner of "notifier", notifying its subscribers on command and
// reporting every answer the library hands back.
//   bus_notifier [-s SOCKET]
// Prints "ready", then reads commands from stdin, one a line:
//   "wait MS"  ubus_notify_async + ubus_complete_request(MS); prints
//              "returned <status>" after the callbacks' lines
//   "loop"     ubus_notify_async + ubus_complete_request_async; prints "sent"
// Callbacks print "status <idx> <ret>", "data <json>", "complete <idx> <ret>";
// each notification ends with its "complete" line.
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

ubus_context *bus;
blob_buf payload;
ubus_notify_request request;
uloop_fd input;

int noop(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return 0; }

const ubus_method notifier_methods[] = {
    UBUS_METHOD_NOARG("noop", noop),
};
ubus_object_type notifier_type = UBUS_OBJECT_TYPE("notifier", notifier_methods);
ubus_object notifier_object = {
    .avl = {},
    .name = "notifier",
    .id = 0,
    .path = nullptr,
    .type = &notifier_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = notifier_methods,
    .n_methods = ARRAY_SIZE(notifier_methods),
};

void on_status(ubus_notify_request *, int idx, int ret)
{
    std::printf("status %d %d\n", idx, ret);
    std::fflush(stdout);
}

void on_data(ubus_notify_request *, int, blob_attr *msg)
{
    char *json = blobmsg_format_json(msg, true);
    std::printf("data %s\n", json ? json : "?");
    std::fflush(stdout);
    std::free(json);
}

void on_complete(ubus_notify_request *, int idx, int ret)
{
    std::printf("complete %d %d\n", idx, ret);
    std::fflush(stdout);
}

void notify(const char *command)
{
    blob_buf_init(&payload, 0);
    blobmsg_add_u32(&payload, "value", 42);
    int ret = ubus_notify_async(bus, &notifier_object, "update", payload.head, &request);
    if (ret) {
        std::printf("sending %d\n", ret);
        std::fflush(stdout);
        return;
    }
    request.status_cb = on_status;
    request.data_cb = on_data;
    request.complete_cb = on_complete;
    if (std::strncmp(command, "wait ", 5) == 0) {
        ret = ubus_complete_request(bus, &request.req, std::atoi(command + 5));
        std::printf("returned %d\n", ret);
        std::fflush(stdout);
    } else {
        ubus_complete_request_async(bus, &request.req);
        std::printf("sent\n");
        std::fflush(stdout);
    }
}

void on_input(uloop_fd *u, unsigned int)
{
    char line[64];
    ssize_t n = ::read(u->fd, line, sizeof(line) - 1);
    if (n <= 0) {
        uloop_end();
        return;
    }
    line[n] = '\0';
    // One command per write: the test waits for each one's "complete".
    if (char *nl = std::strchr(line, '\n'))
        *nl = '\0';
    notify(line);
}

} // namespace

int main(int argc, char **argv)
{
    const char *socket = nullptr;
    if (!driver::parse_socket(argc, argv, "[-s SOCKET]", &socket))
        return 2;
    bus = driver::connect_loop(socket);
    if (!bus)
        return 1;
    int ret = ubus_add_object(bus, &notifier_object);
    if (ret) {
        std::fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));
        return 1;
    }
    input.fd = 0;
    input.cb = on_input;
    uloop_fd_add(&input, ULOOP_READ);
    return driver::serve(bus);
}
