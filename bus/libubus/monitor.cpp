// Monitoring: asking the broker for copies of all bus traffic.
#include "internal.h"

namespace {

// How long the broker's monitor object gets to answer.
constexpr int monitor_timeout_ms = 1000;

} // namespace

extern "C" {

int __ubus_monitor(ubus_context *ctx, const char *type)
{
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    // Peers of the protocol send the call's own OBJID and METHOD as its
    // message; the broker reads nothing from it.
    blob_put_int32(&b, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_MONITOR);
    blob_put_string(&b, UBUS_ATTR_METHOD, type);
    int ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_MONITOR, type, b.head, nullptr, nullptr, monitor_timeout_ms);
    blob_buf_free(&b);
    return ret;
}

} // extern "C"
