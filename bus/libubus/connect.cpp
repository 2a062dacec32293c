// Reconnecting an existing context, and contexts that (re)connect on their
// own from the loop.
#include "internal.h"

#include <cstdio>

using namespace ubus_client;

namespace {

constexpr int retry_ms = 1000;

void auto_conn_lost(ubus_context *ctx);

void report_failure(ubus_auto_conn *conn)
{
    std::fprintf(stderr, "failed to connect to ubus\n");
    uloop_timeout_set(&conn->timer, retry_ms);
}

void auto_conn_first(ubus_auto_conn *conn)
{
    if (ubus_connect_ctx(&conn->ctx, conn->path) != 0) {
        report_failure(conn);
        return;
    }
    conn->ctx.connection_lost = auto_conn_lost;
    ubus_add_uloop(&conn->ctx);
    if (conn->cb)
        conn->cb(&conn->ctx);
}

// Only a context that was connected once has our loss handler; before that
// every attempt sets the context up from scratch.
void auto_conn_retry(uloop_timeout *t)
{
    auto *conn = container_of(t, ubus_auto_conn, timer);
    if (conn->ctx.connection_lost != auto_conn_lost) {
        auto_conn_first(conn);
        return;
    }
    if (ubus_reconnect(&conn->ctx, conn->path) != UBUS_STATUS_OK) {
        report_failure(conn);
        return;
    }
    ubus_add_uloop(&conn->ctx);
}

void auto_conn_lost(ubus_context *ctx)
{
    auto *conn = container_of(ctx, ubus_auto_conn, ctx);
    uloop_timeout_set(&conn->timer, retry_ms);
}

} // namespace

extern "C" {

int ubus_reconnect(ubus_context *ctx, const char *path)
{
    close_connection(ctx);
    // Answers to requests of the old connection never come.
    fail_async_requests(ctx);
    ctx->broken = true;
    int ret = open_connection(ctx, path);
    if (ret != UBUS_STATUS_OK)
        return ret;
    ret = publish_objects_again(ctx);
    if (ret != UBUS_STATUS_OK)
        return ret;
    return restore_auto_subscriptions(ctx);
}

void ubus_auto_connect(ubus_auto_conn *conn)
{
    conn->timer.cb = auto_conn_retry;
    auto_conn_first(conn);
}

} // extern "C"
