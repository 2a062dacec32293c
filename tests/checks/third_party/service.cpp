// A C++ test of a bus service as OpenWrt projects write one: GoogleTest
// first (it pulls in <cxxabi.h>, whose parameter names the bus headers'
// __constructor/__destructor macros would break), then the bus headers in one
// extern "C" block, since only libubus.h has its own.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

namespace {

enum { ARG_HOST, ARG_COUNT, __ARG_MAX };

const blobmsg_policy probe_policy[__ARG_MAX] = {
    {.name = "host", .type = BLOBMSG_TYPE_STRING},
    {.name = "count", .type = BLOBMSG_TYPE_INT32},
};

int probe(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg)
{
    blob_attr *tb[__ARG_MAX];
    return blobmsg_parse(probe_policy, __ARG_MAX, tb, blob_data(msg), blob_len(msg)) < 0
               ? UBUS_STATUS_INVALID_ARGUMENT
               : UBUS_STATUS_OK;
}

const ubus_method methods[] = {
    UBUS_METHOD("probe", probe, probe_policy),
    UBUS_METHOD_TAG("probe_admin", probe, probe_policy, UBUS_TAG_ADMIN),
    UBUS_METHOD_MASK("probe_host", probe, probe_policy, 1 << ARG_HOST),
    UBUS_METHOD_NOARG("status", [](ubus_context *, ubus_object *, ubus_request_data *, const char *,
                                   blob_attr *) -> int { return UBUS_STATUS_OK; }),
    UBUS_METHOD_TAG_NOARG("status_tagged", probe, UBUS_TAG_STATUS | UBUS_TAG_PRIVATE),
};

ubus_object_type object_type = UBUS_OBJECT_TYPE("service", methods);

ubus_object object = {
    .avl = {},
    .name = "service",
    .id = 0,
    .path = nullptr,
    .type = &object_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = methods,
    .n_methods = ARRAY_SIZE(methods),
};

TEST(Service, Declares)
{
    EXPECT_EQ(object.n_methods, 5);
    EXPECT_EQ(methods[1].tags, UBUS_TAG_ADMIN);
    EXPECT_EQ(methods[2].mask, 1ul);
    EXPECT_EQ(std::string(object_type.name), "service");
}

} // namespace
