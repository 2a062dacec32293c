#include "arguments.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace diag {

namespace {

int32_t int32_or(struct blob_attr *slot, int32_t fallback)
{
    // The wire value is unsigned, so the cast brings back the sign: 0xffffffff becomes -1, which
    // the range checks can then see.
    return slot ? static_cast<int32_t>(blobmsg_get_u32(slot)) : fallback;
}

bool host_too_long(const char *host)
{
    // The scan stops after 256 characters, so 255 pass and 256 are refused however long the text
    // is.
    return ::strnlen(host, kHostMaxLength + 1) > kHostMaxLength;
}

// A trace that could never start must be refused here rather than answered 0.
bool tracert_options_fit(const tracert_arguments &args)
{
    // The timeout's digits share the 256 characters: with timeout 5 the fixed part takes 11,
    // leaving 245 for the host.
    char options[kTracertOptionsMaxLength + 1];
    return tracert_options_format(args, options, sizeof options) >= 0;
}

} // namespace

bool host_has_control_character(const char *host)
{
    // Read as unsigned, bytes from 0x80 up, such as UTF-8 text, are not mistaken for values below
    // 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f)
            return true;
    }
    return false;
}

bool host_has_blank(const char *host)
{
    return std::strchr(host, ' ') != nullptr;
}

bool tracert_host_is_one_operand(const char *host)
{
    return host[0] != '-' && !host_has_blank(host);
}

int tracert_options_format(const tracert_arguments &args, char *buffer, std::size_t size)
{
    int length = std::snprintf(buffer, size, "-m 15 -w %d %s", args.timeout, args.host);
    // snprintf returns the length it needed, so a result equal to size already means the last
    // character was cut.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0)
            buffer[0] = '\0';
        return -ENAMETOOLONG;
    }
    return length;
}

int64_t ping_longest_run_ms(const ping_arguments &args)
{
    if (args.count <= 0)
        return 0;
    int64_t per_probe_us = int64_t{args.pause_us} + int64_t{kPingReplyWaitMs} * 1000;
    return int64_t{args.count} * per_probe_us / 1000;
}

int ping_arguments_check(const ping_arguments &args)
{
    if (!args.host || host_too_long(args.host) || host_has_blank(args.host) ||
        host_has_control_character(args.host))
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (args.size < 0 || args.size > kPingMaxSize)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (args.pause_us < 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // A negative count is no error: it simply sends nothing. A run that may
    // last longer than the bound (each probe answered just before its wait
    // ends) would hold its slot for hours.
    if (ping_longest_run_ms(args) > kPingMaxRunMs)
        return UBUS_STATUS_INVALID_ARGUMENT;
    return UBUS_STATUS_OK;
}

int tracert_arguments_check(const tracert_arguments &args)
{
    if (!args.host || host_too_long(args.host) || !tracert_host_is_one_operand(args.host) ||
        host_has_control_character(args.host) || !tracert_options_fit(args))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // The wait goes to the engine unchanged: it refuses 0 or less itself and
    // the status file reports that. A longer one than the bound would keep
    // the job (15 hops of 3 tries) going for hours, or for ever.
    if (args.timeout > kTracertMaxTimeout)
        return UBUS_STATUS_INVALID_ARGUMENT;
    return UBUS_STATUS_OK;
}

int ping_arguments_take(struct blob_attr *const slots[__PING_MAX], ping_arguments *out)
{
    // The host is not copied: it points into the message and is valid only as long as that is.
    out->host = slots[PING_HOST] ? blobmsg_get_string(slots[PING_HOST]) : nullptr;
    out->pause_us = int32_or(slots[PING_TIMEOUT], 0);
    out->count = int32_or(slots[PING_COUNT], 0);
    out->size = int32_or(slots[PING_SIZE], 0);
    return ping_arguments_check(*out);
}

int tracert_arguments_take(struct blob_attr *const slots[__TRACERT_MAX], tracert_arguments *out)
{
    out->host = slots[TRACERT_HOST] ? blobmsg_get_string(slots[TRACERT_HOST]) : nullptr;
    // Only an absent timeout becomes 5; an explicit 0 is kept.
    out->timeout = int32_or(slots[TRACERT_TIMEOUT], kTracertDefaultTimeout);
    return tracert_arguments_check(*out);
}

} // namespace diag
