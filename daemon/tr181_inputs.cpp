/*
 * Reads a call's arguments in two steps: the message is first sorted into slots by name alone,
 * then a reader for each kind of value checks type and range. A value of the wrong type therefore
 * still reaches its reader and is refused there. Texts handed out point into the message and last
 * only as long as it does.
 */
#include "tr181_inputs.h"

#include <cerrno>
#include <cstring>

namespace diag {

namespace {

// The getters return unsigned values, so each is cast to the signed type of its own width before
// widening. An INT32 holding -1 thus becomes -1 rather than 4294967295, and the range check can
// refuse it.
bool integer_of(blob_attr *slot, int64_t *out)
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

} // namespace

bool tr181_inputs_by_name(const blobmsg_policy *policy, int n, blob_attr **slots, blob_attr *msg)
{
    if (n > kTr181MaxInputs)
        return false;
    // The copy keeps the names but drops the types, because with BLOBMSG_TYPE_UNSPEC blobmsg_parse
    // accepts a value of any type.
    blobmsg_policy by_name[kTr181MaxInputs];
    for (int i = 0; i < n; ++i) {
        by_name[i] = {policy[i].name, BLOBMSG_TYPE_UNSPEC};
        slots[i] = nullptr;
    }
    if (!msg)
        return true;
    int rc = blobmsg_parse(by_name, n, slots, blob_data(msg), static_cast<unsigned int>(blob_len(msg)));
    // blobmsg_parse gives -EINVAL when there is no data to read, which is simply a call without
    // arguments; the slots are then all null.
    return rc == 0 || rc == -EINVAL;
}

bool tr181_input_number(blob_attr *slot, uint32_t fallback, uint32_t min, uint32_t max, uint32_t *out)
{
    if (!slot) {
        *out = fallback;
        return true;
    }
    return tr181_input_required_number(slot, min, max, out);
}

bool tr181_input_required_number(blob_attr *slot, uint32_t min, uint32_t max, uint32_t *out)
{
    int64_t value = 0;
    // min and max widen to 64 bits for these comparisons, so negative values compare as negative,
    // and the cast below cannot lose anything.
    if (!slot || !integer_of(slot, &value) || value < min || value > max)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool tr181_input_text(blob_attr *slot, const char *fallback, const char **out)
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

bool tr181_input_flag(blob_attr *slot, bool fallback, bool *out)
{
    if (!slot) {
        *out = fallback;
        return true;
    }
    if (blobmsg_type(slot) != BLOBMSG_TYPE_BOOL)
        return false;
    *out = blobmsg_get_bool(slot);
    return true;
}

bool tr181_input_protocol(blob_attr *slot, tr181_protocol *out)
{
    const char *text = nullptr;
    if (!tr181_input_text(slot, "Any", &text))
        return false;
    for (tr181_protocol p : {tr181_protocol::any, tr181_protocol::ipv4, tr181_protocol::ipv6}) {
        if (std::strcmp(text, tr181_protocol_text(p)) == 0) {
            *out = p;
            return true;
        }
    }
    return false;
}

bool tr181_input_interface(blob_attr *slot, const char **out)
{
    // tr181_input_text must run first, since it sets *out; an absent slot gives "", which then
    // passes as no binding.
    return tr181_input_text(slot, "", out) && ((*out)[0] == '\0' || tr181_interface_is_device_name(*out));
}

} // namespace diag
