// The daemon's second bus object, "diagnosticsd.tr181": the model's IPPing
// and TraceRoute as agents (TR-069, USP) know them, with the model's names
// for every input and output, beside the "diagnosticsd" object the status
// files belong to. Both are served by the same loop.
#pragma once

#include "tr181_arguments.h"

extern "C" {
#include <libubus.h>
}

extern const struct ubus_method tr181_methods[];
extern struct ubus_object_type tr181_object_type;
extern struct ubus_object tr181_object;

extern "C" {
// "IPPing" and "TraceRoute" take a tr181_*_request, reply deferred when the
// run ends with the result set of tr181_results.h, which also goes out as
// the event and the notification. A refused call answers 2 (bad argument)
// or 11 (no slot and the waiting list full) and runs nothing.
int tr181_ipping(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg);
int tr181_traceroute(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                     const char *method, struct blob_attr *msg);
// "X_DIAGNOSTICSD_Result" {"RunID"}: the result set of a run that has
// ended, as it went out, for a caller that missed it (the last 16 kept).
int tr181_result(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg);
// "Cancel" {"RunID"}: ends that run as "Canceled".
int tr181_cancel(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg);
// "UDPEchoConfig": the echo server's settings and statistics
// (tr181_udp_echo_config.h), answered at once.
int tr181_udp_echo_config(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                          const char *method, struct blob_attr *msg);
// "Capabilities": tr181_capabilities.h's table, answered at once.
int tr181_capabilities(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                       const char *method, struct blob_attr *msg);
}
