/*
 * Keeps a finished run's result set, then sends it out as reply, event and notification, in that
 * order. A send that fails is logged and the later ones still go out.
 */
#include "tr181_set_send.h"

#include "event_send.h"
#include "tr181_object.h"
#include "tr181_runs.h"

#include "diagnostics.h"

#include <syslog.h>

namespace diag {

void tr181_notify(ubus_context *ctx, const char *type, blob_attr *msg)
{
    if (!ctx || !tr181_object.has_subscribers)
        return;
    // The timeout of -1 makes libubus send without waiting for subscribers to answer, so the loop
    // is not held up.
    int rc = ubus_notify(ctx, &tr181_object, type, msg, -1);
    if (rc != UBUS_STATUS_OK)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:notification %s not sent: %s\n", type, ubus_strerror(rc));
}

bool tr181_has_subscribers() { return tr181_object.has_subscribers; }

void tr181_set_send(ubus_context *ctx, ubus_request_data *request, uint32_t run_id, blob_attr *set,
                    const char *event, const char *notification)
{
    tr181_keep_result(run_id, set);
    if (ctx) {
        int rc = ubus_send_reply(ctx, request, set);
        if (rc != UBUS_STATUS_OK)
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:reply to run %u not sent: %s\n", run_id, ubus_strerror(rc));
        // Completing closes the deferred request, so the reply has to be sent before it.
        ubus_complete_deferred_request(ctx, request, UBUS_STATUS_OK);
        rc = event_send(ctx, event, set);
        if (rc != UBUS_STATUS_OK)
            diag_log(LOG_ERR, "libdiagnostics{%s, %d}:event %s not sent: %s\n", event, ubus_strerror(rc));
    }
    tr181_notify(ctx, notification, set);
}

} // namespace diag
