// The path monitor's inputs, read by name like those of IPPing and
// TraceRoute (tr181_readers.h): a mistyped value is refused, never taken
// for an absent one.
#include "tr181_path_monitor.h"
#include "tr181_readers.h"

#include <cstring>
#include <safe_str_lib.h>

// The rows follow the enum in tr181_path_monitor.h, because tr181_path_request_take indexes its
// slots by that enum. A row added or moved here must move there too. The types are not enforced by
// the parse, which goes by name alone; the reader called on each slot decides what it accepts.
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

// Compares with the words tr181_protocol_text gives, so the spelling is kept in one place. The
// match is exact, and *out is left alone when no word fits.
bool protocol_version_of(const char *text, tr181_protocol *out)
{
    for (tr181_protocol p : {tr181_protocol::any, tr181_protocol::ipv4, tr181_protocol::ipv6})
        if (std::strcmp(text, tr181_protocol_text(p)) == 0) {
            *out = p;
            return true;
        }
    return false;
}

// Case counts here as well: "udp" is refused, "UDP" is taken.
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

// The texts are checked first, then the numbers, then the run's total length. With the defaults
// that total is (10 - 1) * 1000 + 3000 = 12000 ms; Cycles is at least 1 by then, so the
// subtraction cannot wrap.
int tr181_path_request_take(blob_attr *msg, tr181_path_request *out)
{
    blob_attr *slots[__TR181_PATH_MAX];
    // Everything is gathered in a local copy, so a refusal at a late check leaves *out as the
    // caller had it.
    tr181_path_request r{};
    const char *host = nullptr, *interface = nullptr, *version = nullptr, *protocol = nullptr;
    // The order within the condition matters: each text is read before the check that uses it.
    // Host has no fallback, so a call without it ends here, while an empty Interface skips the
    // device name check.
    if (!tr181_parse_by_name(tr181_path_policy, __TR181_PATH_MAX, slots, msg) || !tr181_text_of(slots[TR181_PATH_HOST], nullptr, &host) ||
        !tr181_host_is_acceptable(host) || !tr181_text_of(slots[TR181_PATH_INTERFACE], "", &interface) ||
        (interface[0] && !tr181_interface_is_device_name(interface)) ||
        !tr181_text_of(slots[TR181_PATH_PROTOCOL_VERSION], "Any", &version) ||
        !protocol_version_of(version, &r.protocol_version) ||
        !tr181_text_of(slots[TR181_PATH_PROTOCOL], "ICMP", &protocol) || !protocol_of(protocol, &r.protocol))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // "Any" is held to the IPv4 limit, since the family is not known before the host is resolved.
    const uint32_t largest_block = r.protocol_version == tr181_protocol::ipv6 ? kTr181MaxDataBlockSizeIPv6
                                                                                : kTr181MaxDataBlockSizeIPv4;
    static_assert(__TR181_PATH_MAX <= kTr181MostArguments);
    if (!tr181_number_in(slots[TR181_PATH_DSCP], 0, 0, kTr181MaxDscp, &r.dscp) ||
        !tr181_number_in(slots[TR181_PATH_MAX_HOP_COUNT], kPathDefaultMaxHopCount, 1, kTr181MaxHopCount,
                   &r.max_hop_count) ||
        !tr181_number_in(slots[TR181_PATH_DATA_BLOCK_SIZE], kPathDefaultDataBlockSize, 1, largest_block,
                   &r.data_block_size) ||
        !tr181_number_in(slots[TR181_PATH_CYCLES], kPathDefaultCycles, 1, kPathMaxCyclesAsked, &r.cycles) ||
        !tr181_number_in(slots[TR181_PATH_INTERVAL], kPathDefaultIntervalMs, kPathMinIntervalMs, kPathMaxIntervalMs,
                   &r.interval_ms) ||
        !tr181_number_in(slots[TR181_PATH_TIMEOUT], kPathDefaultTimeoutMs, 1, kTr181MaxTimeoutMs, &r.timeout_ms))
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
