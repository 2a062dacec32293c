// diagnosticsd: the bus object "diagnosticsd", its two method handlers and the
// record of the one traceroute job the daemon keeps.
#pragma once

#include "diagnostics.h"

#include <stdint.h>

extern "C" {
#include <libubus.h>
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}

#define DIAG_PING_STATUS_FILE "/tmp/diagnostics/ping_status_file"
#define DIAG_TRACERT_STATUS_FILE "/tmp/diagnostics/traceroute_status_file"

// The traceroute job: the child that runs (or ran) it and the host it traces.
// pid 0 means no job. Kept after the child ends, so that a repeated request
// for the same host is recognised.
typedef struct diag_job_record {
    int32_t pid;
    char host[64];
} diag_job_record;

extern "C" DIAG_EXPORT diag_job_record diagreq;

// Argument slots of the methods' policies.
enum {
    PING_HOST,
    PING_TIMEOUT,
    PING_COUNT,
    PING_SIZE,
    __PING_MAX,
};

enum {
    TRACERT_HOST,
    TRACERT_TIMEOUT,
    __TRACERT_MAX,
};

extern const struct blobmsg_policy ping_policy[__PING_MAX];
extern const struct blobmsg_policy tracert_policy[__TRACERT_MAX];
extern const struct ubus_method diag_methods[2];
extern struct ubus_object_type diag_object_type;
extern struct ubus_object diag_object;
extern struct ubus_context *diag_ctx;

extern "C" {
// "ping": probes the host in the handler and writes DIAG_PING_STATUS_FILE.
int ping_diagnostics(struct ubus_context *ctx, struct ubus_object *obj,
                     struct ubus_request_data *req, const char *method, struct blob_attr *msg);
// "tracert": starts (or keeps) the traceroute child that writes DIAG_TRACERT_STATUS_FILE.
int tracert_diagnostics(struct ubus_context *ctx, struct ubus_object *obj,
                        struct ubus_request_data *req, const char *method, struct blob_attr *msg);
}
