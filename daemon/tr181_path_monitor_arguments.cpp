// The path monitor's inputs, read by name like those of IPPing and
// TraceRoute (tr181_arguments.cpp): a mistyped value is refused, never
// taken for an absent one.
#include "tr181_path_monitor.h"

#include <cerrno>
#include <cstring>
#include <safe_str_lib.h>

const struct blobmsg_policy tr181_path_policy[__TR181_PATH_MAX] = {
    {"Host", BLOBMSG_TYPE_STRING},
    {"Interface", BLOBMSG_TYPE_STRING},
    {"ProtocolVersion", BLOBMSG_TYPE_STRING},
    {"DSCP", BLOBMSG_TYPE_INT32},
    {"MaxHopCount", BLOBMSG_TYPE_INT32},
    {"DataBlockSize", BLOBMSG_TYPE_INT32},
    {"Cycles", BLOBMSG_TYPE_INT32},
    {"Interval", BLOBMSG_TYPE_INT32},
    {"Timeout", BLOBMSG_TYPE_INT32},
    {"Protocol", BLOBMSG_TYPE_STRING},
};

namespace diag {

namespace {

bool parse_by_name(blob_attr **slots, blob_attr *msg)
{
    blobmsg_policy by_name[__TR181_PATH_MAX];
    for (int i = 0; i < __TR181_PATH_MAX; ++i) {
        by_name[i] = {tr181_path_policy[i].name, BLOBMSG_TYPE_UNSPEC};
        slots[i] = nullptr;
    }
    if (!msg)
        return true;
    int rc = blobmsg_parse(by_name, __TR181_PATH_MAX, slots, blob_data(msg), static_cast<unsigned int>(blob_len(msg)));
    return rc == 0 || rc == -EINVAL;
}

// JSON integers arrive as INT32, or INT64 beyond its range; INT8 is the
// bus's boolean and no number.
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

bool number_in(blob_attr *slot, uint32_t fallback, uint32_t min, uint32_t max, uint32_t *out)
{
    if (!slot) {
        *out = fallback;
        return true;
    }
    int64_t value = 0;
    if (!integer_of(slot, &value) || value < min || value > max)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool text_of(blob_attr *slot, const char *fallback, const char **out)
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

bool protocol_version_of(const char *text, tr181_protocol *out)
{
    for (tr181_protocol p : {tr181_protocol::any, tr181_protocol::ipv4, tr181_protocol::ipv6})
        if (std::strcmp(text, tr181_protocol_text(p)) == 0) {
            *out = p;
            return true;
        }
    return false;
}

bool protocol_of(const char *text, path_protocol *out)
{
    if (std::strcmp(text, "ICMP") == 0)
        *out = path_protocol::icmp;
    else if (std::strcmp(text, "UDP") == 0)
        *out = path_protocol::udp;
    else
        return false;
    return true;
}

} // namespace

int tr181_path_request_take(blob_attr *msg, tr181_path_request *out)
{
    blob_attr *slots[__TR181_PATH_MAX];
    tr181_path_request r{};
    const char *host = nullptr, *interface = nullptr, *version = nullptr, *protocol = nullptr;
    if (!parse_by_name(slots, msg) || !text_of(slots[TR181_PATH_HOST], nullptr, &host) ||
        !tr181_host_is_acceptable(host) || !text_of(slots[TR181_PATH_INTERFACE], "", &interface) ||
        (interface[0] && !tr181_interface_is_device_name(interface)) ||
        !text_of(slots[TR181_PATH_PROTOCOL_VERSION], "Any", &version) ||
        !protocol_version_of(version, &r.protocol_version) ||
        !text_of(slots[TR181_PATH_PROTOCOL], "ICMP", &protocol) || !protocol_of(protocol, &r.protocol))
        return UBUS_STATUS_INVALID_ARGUMENT;
    const uint32_t largest_block = r.protocol_version == tr181_protocol::ipv6 ? kTr181MaxDataBlockSizeIPv6
                                                                                : kTr181MaxDataBlockSizeIPv4;
    if (!number_in(slots[TR181_PATH_DSCP], 0, 0, kTr181MaxDscp, &r.dscp) ||
        !number_in(slots[TR181_PATH_MAX_HOP_COUNT], kPathDefaultMaxHopCount, 1, kTr181MaxHopCount,
                   &r.max_hop_count) ||
        !number_in(slots[TR181_PATH_DATA_BLOCK_SIZE], kPathDefaultDataBlockSize, 1, largest_block,
                   &r.data_block_size) ||
        !number_in(slots[TR181_PATH_CYCLES], kPathDefaultCycles, 1, kPathMaxCyclesAsked, &r.cycles) ||
        !number_in(slots[TR181_PATH_INTERVAL], kPathDefaultIntervalMs, kPathMinIntervalMs, kPathMaxIntervalMs,
                   &r.interval_ms) ||
        !number_in(slots[TR181_PATH_TIMEOUT], kPathDefaultTimeoutMs, 1, kTr181MaxTimeoutMs, &r.timeout_ms))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Like every run of the object, it may hold a slot for at most
    // kTr181MaxRunMs: its cycles, then the last probe's wait.
    if (uint64_t{r.cycles - 1} * r.interval_ms + r.timeout_ms > kTr181MaxRunMs)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (strcpy_s(r.host, sizeof r.host, host) != 0 || strcpy_s(r.interface, sizeof r.interface, interface) != 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    *out = r;
    return UBUS_STATUS_OK;
}

} // namespace diag
