// Test caller that passes descriptors: ping on "probe" with the write end of
// a pipe handed to the owner, then tracert with timeout 42, whose answer
// carries a descriptor back. Exit status 0 when both calls succeed.
//   bus_caller [-s SOCKET]
#include <cstdio>
#include <unistd.h>

extern "C" {
#include <libubus.h>
}

#include "driver.h"

int main(int argc, char **argv)
{
    const char *socket = nullptr;
    if (!driver::parse_socket(argc, argv, "[-s SOCKET]", &socket))
        return 2;
    ubus_context *ctx = driver::connect(socket);
    if (!ctx)
        return 1;
    uint32_t id = 0;
    int ret = ubus_lookup_id(ctx, "probe", &id);
    int fds[2] = {-1, -1};
    if (!ret && pipe(fds) != 0)
        ret = UBUS_STATUS_SYSTEM_ERROR;

    blob_buf b{};
    if (!ret) {
        blob_buf_init(&b, 0);
        blobmsg_add_string(&b, "host", "fd");
        ret = ubus_invoke_fd(ctx, id, "ping", b.head, nullptr, nullptr, 5000, fds[1]);
    }
    if (!ret) {
        blob_buf_init(&b, 0);
        blobmsg_add_string(&b, "host", "fd");
        blobmsg_add_u32(&b, "timeout", 42);
        ret = ubus_invoke(ctx, id, "tracert", b.head, nullptr, nullptr, 5000);
    }
    if (ret)
        std::fprintf(stderr, "call failed: %s\n", ubus_strerror(ret));
    if (fds[0] >= 0)
        close(fds[0]);
    blob_buf_free(&b);
    ubus_free(ctx);
    return ret ? 1 : 0;
}
