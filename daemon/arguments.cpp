#include "arguments.h"

namespace diag {

namespace {

int32_t int32_or(struct blob_attr *slot, int32_t fallback)
{
    return slot ? static_cast<int32_t>(blobmsg_get_u32(slot)) : fallback;
}

} // namespace

bool host_has_control_character(const char *host)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f)
            return true;
    }
    return false;
}

bool tracert_host_is_one_operand(const char *host)
{
    if (host[0] == '-')
        return false;
    for (const char *p = host; *p; ++p) {
        if (*p == ' ')
            return false;
    }
    return true;
}

int ping_arguments_check(const ping_arguments &args)
{
    if (!args.host || host_has_control_character(args.host))
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (args.size < 0 || args.size > kPingMaxSize)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (args.pause_us < 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // A negative count is no error: it simply sends nothing.
    return UBUS_STATUS_OK;
}

int tracert_arguments_check(const tracert_arguments &args)
{
    if (!args.host || !tracert_host_is_one_operand(args.host) ||
        host_has_control_character(args.host))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // The wait goes to the engine unchanged: it refuses 0 or less itself and
    // the status file reports that.
    return UBUS_STATUS_OK;
}

int ping_arguments_take(struct blob_attr *const slots[__PING_MAX], ping_arguments *out)
{
    out->host = slots[PING_HOST] ? blobmsg_get_string(slots[PING_HOST]) : nullptr;
    out->pause_us = int32_or(slots[PING_TIMEOUT], 0);
    out->count = int32_or(slots[PING_COUNT], 0);
    out->size = int32_or(slots[PING_SIZE], 0);
    return ping_arguments_check(*out);
}

int tracert_arguments_take(struct blob_attr *const slots[__TRACERT_MAX], tracert_arguments *out)
{
    out->host = slots[TRACERT_HOST] ? blobmsg_get_string(slots[TRACERT_HOST]) : nullptr;
    out->timeout = int32_or(slots[TRACERT_TIMEOUT], kTracertDefaultTimeout);
    return tracert_arguments_check(*out);
}

} // namespace diag
