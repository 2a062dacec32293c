// How a run of "diagnosticsd.tr181" hands out what it measured: its result
// set, built once, is kept for X_DIAGNOSTICSD_Result, answers the call that
// started it, and goes out as the event and as the notification to the
// object's subscribers; progress goes to subscribers only.
#pragma once

#include <cstdint>

extern "C" {
#include <libubus.h>
}

namespace diag {

// ctx may be null (a test's run without a bus): the set is then kept and
// notified only.
void tr181_set_send(ubus_context *ctx, ubus_request_data *request, uint32_t run_id, blob_attr *set,
                    const char *event, const char *notification);

// A notification of type to the object's subscribers, if it has any.
void tr181_notify(ubus_context *ctx, const char *type, blob_attr *msg);

// Whether progress is worth building: someone subscribes to the object.
bool tr181_has_subscribers();

} // namespace diag
