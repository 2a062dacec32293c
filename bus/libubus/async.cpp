// Calls that do not wait: started now, answered from the loop or waited for
// later, or forgotten.
#include "internal.h"

#include <cstring>
#include <unistd.h>

namespace ubus_client {

void finish_async_request(ubus_request *req)
{
    list_del(&req->list);
    // req may be freed by its callback: nothing touches it afterwards.
    if (req->complete_cb)
        req->complete_cb(req, req->status_code);
}

void fail_async_requests(ubus_context *ctx)
{
    // Restart the walk after every callback: it may start or drop requests.
    for (;;) {
        ubus_request *found = nullptr, *req;
        list_for_each_entry(req, &ctx->requests, list)
        {
            if (!req->blocked) {
                found = req;
                break;
            }
        }
        if (!found)
            return;
        found->status_code = UBUS_STATUS_TIMEOUT;
        found->status_msg = true;
        finish_async_request(found);
    }
}

} // namespace ubus_client

using namespace ubus_client;

extern "C" {

int ubus_invoke_async_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg, ubus_request *req,
                         int fd)
{
    std::memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->list);
    INIT_LIST_HEAD(&req->pending);
    req->fd = -1;
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0) {
        if (fd >= 0)
            ::close(fd);
        return UBUS_STATUS_NO_MEMORY;
    }
    blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
    blob_put_string(&b, UBUS_ATTR_METHOD, method);
    if (msg)
        blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), (unsigned int)blob_len(msg));
    // The broker drops a longer message together with the connection.
    int ret = ubus_wire::wire_len(b.head) > UBUS_MAX_MSGLEN
                  ? UBUS_STATUS_INVALID_ARGUMENT
                  : start_request(ctx, req, UBUS_MSG_INVOKE, obj, b.head, fd);
    if (ret == UBUS_STATUS_INVALID_ARGUMENT && fd >= 0)
        ::close(fd);
    blob_buf_free(&b);
    return ret;
}

int ubus_complete_request(ubus_context *ctx, ubus_request *req, int timeout)
{
    // Answered from the loop already (its complete_cb has run), or forgotten.
    if (req->status_msg || req->cancelled)
        return req->status_msg ? req->status_code : UBUS_STATUS_NO_DATA;
    return complete_request(ctx, req, timeout);
}

void ubus_complete_request_async(ubus_context *, ubus_request *req)
{
    // The STATUS finishes it from the read path (finish_async_request); one
    // that came while the program ran the loop itself has finished already.
    req->blocked = false;
}

void ubus_abort_request(ubus_context *, ubus_request *req)
{
    if (req->list.next)
        list_del(&req->list);
    req->cancelled = true;
}

} // extern "C"
