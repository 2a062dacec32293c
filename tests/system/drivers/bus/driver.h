// What the bus test drivers share: the "-s SOCKET" option, the connection
// to the broker with the messages the tests know, and serving once ready.
#pragma once

#include <cstdio>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
#include <libubus.h>
}

namespace driver {

// Reads the options when "-s SOCKET" is the only one; SOCKET stays as it was
// without it. On any other option prints "usage: PROG USAGE" (nothing with
// usage null) and gives false.
inline bool parse_socket(int argc, char **argv, const char *usage, const char **socket)
{
    int opt;
    while ((opt = getopt(argc, argv, "s:")) != -1) {
        if (opt != 's') {
            if (usage)
                std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
            return false;
        }
        *socket = optarg;
    }
    return true;
}

// Connects to the broker at socket (the default one for null); null, having
// said so, when it cannot.
inline ubus_context *connect(const char *socket)
{
    ubus_context *ctx = ubus_connect(socket);
    if (!ctx)
        std::fprintf(stderr, "Failed to connect to ubus\n");
    return ctx;
}

// The same for a driver that serves from the event loop: the loop is set up
// first and the connection is added to it.
inline ubus_context *connect_loop(const char *socket)
{
    if (uloop_init() != 0)
        return nullptr;
    ubus_context *ctx = connect(socket);
    if (ctx)
        ubus_add_uloop(ctx);
    return ctx;
}

// Says "ready", which the tests wait for, and serves until the loop ends;
// the exit status.
inline int serve(ubus_context *ctx)
{
    std::printf("ready\n");
    std::fflush(stdout);
    uloop_run();
    ubus_free(ctx);
    uloop_done();
    return 0;
}

} // namespace driver
