// Declares a bus object the way the daemon does, from C++ with every member
// designated in declaration order; passes when it builds under -Wextra -Werror.
extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

namespace {

// Links a policy, captureless lambda handlers, a type and an object through static pointers.
// publish() connects, hooks up the loop, registers the object and disconnects, returning the
// result of the registration. Neither handler reads its message.
enum { ARG_HOST, ARG_TIMEOUT, __ARG_MAX };

// C++ has no array designators, so entries must follow the enum order: host at 0, timeout at 1.
const blobmsg_policy tracert_policy[__ARG_MAX] = {
    {.name = "host", .type = BLOBMSG_TYPE_STRING},
    {.name = "timeout", .type = BLOBMSG_TYPE_INT32},
};

const ubus_method methods[] = {
    UBUS_METHOD("tracert",
                [](ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) -> int {
                    return UBUS_STATUS_OK;
                },
                tracert_policy),
    UBUS_METHOD_NOARG("stop", [](ubus_context *, ubus_object *, ubus_request_data *, const char *,
                                 blob_attr *) -> int { return UBUS_STATUS_UNKNOWN_ERROR; }),
};

ubus_object_type object_type = UBUS_OBJECT_TYPE("sample", methods);

} // namespace

ubus_object sample_object = {
    .avl = {},
    .name = "sample",
    .id = 0,
    .path = nullptr,
    .type = &object_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = methods,
    .n_methods = ARRAY_SIZE(methods),
};

int publish(const char *path)
{
    ubus_context *ctx = ubus_connect(path);
    if (!ctx)
        return UBUS_STATUS_CONNECTION_FAILED;
    ubus_add_uloop(ctx);
    // Needs the context from ubus_connect; without captures, the lambda converts to a plain
    // function pointer.
    ctx->connection_lost = [](ubus_context *) { uloop_end(); };
    // Kept in ret because ctx is gone before the return.
    int ret = ubus_add_object(ctx, &sample_object);
    ubus_free(ctx);
    return ret;
}
