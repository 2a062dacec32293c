// diagnosticsd: comes up on the bus as the object "diagnosticsd" and serves
// its "ping" and "tracert" methods from one event loop for the rest of its life.
#include "diagnosticsd.h"
#include "job.h"
#include "ping_runs.h"
#include "tr181_nslookup.h"
#include "tr181_object.h"
#include "tr181_path_monitor.h"
#include "tr181_runs.h"
#include "tr181_udp_echo.h"
#include "udp_echo_server.h"

#include <csignal>
#include <cstdio>
#include <syslog.h>

const struct blobmsg_policy ping_policy[__PING_MAX] = {
    {"host", BLOBMSG_TYPE_STRING},
    {"timeout", BLOBMSG_TYPE_INT32},
    {"count", BLOBMSG_TYPE_INT32},
    {"size", BLOBMSG_TYPE_INT32},
};

const struct blobmsg_policy tracert_policy[__TRACERT_MAX] = {
    {"host", BLOBMSG_TYPE_STRING},
    {"timeout", BLOBMSG_TYPE_INT32},
};

const struct ubus_method diag_methods[2] = {
    {.name = "ping", .handler = ping_diagnostics, .mask = 0, .tags = 0, .policy = ping_policy,
     .n_policy = __PING_MAX},
    {.name = "tracert", .handler = tracert_diagnostics, .mask = 0, .tags = 0,
     .policy = tracert_policy, .n_policy = __TRACERT_MAX},
};

struct ubus_object_type diag_object_type = {
    .name = "diagnosticsd",
    .id = 0,
    .methods = diag_methods,
    .n_methods = ARRAY_SIZE(diag_methods),
};

struct ubus_object diag_object = {
    .avl = {},
    .name = "diagnosticsd",
    .id = 0,
    .path = nullptr,
    .type = &diag_object_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = diag_methods,
    .n_methods = ARRAY_SIZE(diag_methods),
};

struct ubus_context *diag_ctx = nullptr;

namespace {

// The broker may not let us publish yet (its rules arrive later, as at
// boot): each refusal is reported and the registration tried again, at
// growing intervals, until it succeeds.
constexpr int kFirstRetryMs = 1000;
constexpr int kLongestRetryMs = 30 * 1000;
uloop_timeout registration_retry;
int next_retry_ms = kFirstRetryMs;

// Both objects; one that is in place already stays (its id is set).
int add_objects()
{
    for (ubus_object *object : {&diag_object, &tr181_object}) {
        if (object->id != 0)
            continue;
        int rc = ubus_add_object(diag_ctx, object);
        if (rc != 0)
            return rc;
    }
    return 0;
}

void register_object(uloop_timeout *)
{
    int rc = add_objects();
    if (rc == 0) {
        uloop_timeout_cancel(&registration_retry);
        return;
    }
    std::fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(rc));
    registration_retry.cb = register_object;
    uloop_timeout_set(&registration_retry, next_retry_ms);
    next_retry_ms = next_retry_ms > kLongestRetryMs / 2 ? kLongestRetryMs : 2 * next_retry_ms;
}

} // namespace

int main()
{
    // With standard error on a pipe whose reader has gone (a restarted log
    // daemon), the next message would kill us mid-call; a failed write is
    // ignored like any other.
    std::signal(SIGPIPE, SIG_IGN);
    diag::job_record_clear();

    // Reported straight to syslog: the log knobs must not be able to hide it.
    if (uloop_init() != 0)
        syslog(LOG_ERR, "ULoop Init Failed.\n");

    struct ubus_context *ctx = ubus_connect(nullptr);
    if (!ctx) {
        std::fputs("Failed to connect to ubus\n", stderr);
        return -1;
    }
    diag_ctx = ctx;
    uloop_fd_add(&ctx->sock, ULOOP_READ | ULOOP_BLOCKING);

    diag::tr181_nslookup_register();
    diag::tr181_udp_diagnostics_register();
    diag::tr181_path_monitor_register();
    register_object(nullptr);
    // Its settings are kept across restarts: on again if it was on.
    diag::udp_echo_server_start();

    uloop_run_timeout(-1);
    uloop_timeout_cancel(&registration_retry);
    // SIGTERM/SIGINT or a lost connection: no run is left waiting.
    diag::pings_end_all();
    diag::tr181_runs_end_all();
    // What is still queued for the broker (the answers and sets just made)
    // gets its bounded while to leave with the connection's close.
    ubus_free(ctx);
    // The process ends here; the kernel releases the loop.
    return 0;
}
