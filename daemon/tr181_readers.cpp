/*
 * Turns the slots of a parsed ubus message into checked C values. A caller first fills its slots
 * by name, then reads each one as a number or a text. Both readers treat a null slot as an absent
 * argument and a wrong type as a refusal.
 */
#include "tr181_readers.h"

#include <cerrno>

namespace diag {

bool tr181_parse_by_name(const blobmsg_policy *policy, int n, blob_attr **slots, blob_attr *msg)
{
    if (n > kTr181MostArguments)
        return false;
    blobmsg_policy by_name[kTr181MostArguments];
    for (int i = 0; i < n; ++i) {
        // The unspecified type lets any value into the slot, so the readers still see a mistyped
        // one.
        by_name[i] = {policy[i].name, BLOBMSG_TYPE_UNSPEC};
        slots[i] = nullptr;
    }
    if (!msg)
        return true;
    int rc = blobmsg_parse(by_name, n, slots, blob_data(msg), static_cast<unsigned int>(blob_len(msg)));
    return rc == 0 || rc == -EINVAL;
}

bool tr181_integer_of(blob_attr *slot, int64_t *out)
{
    switch (blobmsg_type(slot)) {
    case BLOBMSG_TYPE_INT16:
        *out = static_cast<int16_t>(blobmsg_get_u16(slot));
        return true;
    case BLOBMSG_TYPE_INT32:
        *out = static_cast<int32_t>(blobmsg_get_u32(slot));
        return true;
    case BLOBMSG_TYPE_INT64:
        *out = static_cast<int64_t>(blobmsg_get_u64(slot));
        return true;
    default:
        return false;
    }
}

bool tr181_number_in(blob_attr *slot, uint32_t fallback, uint32_t min, uint32_t max, uint32_t *out)
{
    if (!slot) {
        *out = fallback;
        return true;
    }
    int64_t value = 0;
    // The comparison is done in signed 64 bits: 0xFFFFFFFF sent as INT32 arrives as -1 and falls
    // below any min.
    if (!tr181_integer_of(slot, &value) || value < min || value > max)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool tr181_text_of(blob_attr *slot, const char *fallback, const char **out)
{
    if (!slot) {
        *out = fallback;
        return fallback != nullptr;
    }
    if (blobmsg_type(slot) != BLOBMSG_TYPE_STRING)
        return false;
    *out = blobmsg_get_string(slot);
    return true;
}

} // namespace diag
