#include "event_send.h"

#include <cstdlib>
#include "diag/unique.h"

#include <cstddef>

namespace diag {

namespace {

// One event on its way; it frees itself when its answer comes or the wait ends.
struct pending_event {
    ubus_request request;
    uloop_timeout give_up;
    ubus_context *ctx;
};

pending_event *owner_of(ubus_request *request)
{
    return static_cast<pending_event *>(request->priv);
}

void on_answer(ubus_request *request, int status)
{
    pending_event *event = owner_of(request);
    uloop_timeout_cancel(&event->give_up);
    if (status != UBUS_STATUS_OK)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:event refused: %s\n", ubus_strerror(status));
    malloc_delete(event);
}

void on_give_up(uloop_timeout *timer)
{
    auto *event = reinterpret_cast<pending_event *>(reinterpret_cast<char *>(timer) -
                                                    offsetof(pending_event, give_up));
    ubus_abort_request(event->ctx, &event->request);
    diag_log(LOG_ERR, "libdiagnostics{%s, %d}:no answer to an event within %d ms\n", kEventAnswerWaitMs);
    malloc_delete(event);
}

} // namespace

int event_send(ubus_context *ctx, const char *event, blob_attr *data)
{
    if (!ctx)
        return UBUS_STATUS_NO_DATA;
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    blobmsg_add_string(&b, "id", event);
    blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "data", data ? blob_data(data) : nullptr,
                      data ? static_cast<unsigned int>(blob_len(data)) : 0);
    auto *pending = malloc_new<pending_event>();
    if (!pending) {
        blob_buf_free(&b);
        return UBUS_STATUS_NO_MEMORY;
    }
    int rc = ubus_invoke_async(ctx, UBUS_SYSTEM_OBJECT_EVENT, "send", b.head, &pending->request);
    blob_buf_free(&b);
    if (rc != UBUS_STATUS_OK) {
        malloc_delete(pending);
        return rc;
    }
    pending->ctx = ctx;
    pending->request.priv = pending;
    pending->request.complete_cb = on_answer;
    pending->give_up.cb = on_give_up;
    ubus_complete_request_async(ctx, &pending->request);
    uloop_timeout_set(&pending->give_up, kEventAnswerWaitMs);
    return UBUS_STATUS_OK;
}

} // namespace diag
