#include "tr181_nslookup_arguments.h"

#include "tr181_arguments.h"

#include <cerrno>
#include <cstring>
#include <safe_str_lib.h>

const struct blobmsg_policy tr181_nslookup_policy[__TR181_NSLOOKUP_MAX] = {
    {"HostName", BLOBMSG_TYPE_STRING},
    {"Interface", BLOBMSG_TYPE_STRING},
    {"DNSServer", BLOBMSG_TYPE_STRING},
    {"Timeout", BLOBMSG_TYPE_INT32},
    {"NumberOfRepetitions", BLOBMSG_TYPE_INT32},
};

namespace diag {

namespace {

constexpr std::size_t kDnsMaxLabel = 63;
constexpr std::size_t kDnsMaxName = 253;

// The slots by name whatever the values' types, so that a mistyped value is
// seen rather than taken for an absent one (tr181_arguments.cpp reads
// IPPing's the same way).
bool parse_by_name(blob_attr **slots, blob_attr *msg)
{
    blobmsg_policy by_name[__TR181_NSLOOKUP_MAX];
    for (int i = 0; i < __TR181_NSLOOKUP_MAX; ++i) {
        by_name[i] = {tr181_nslookup_policy[i].name, BLOBMSG_TYPE_UNSPEC};
        slots[i] = nullptr;
    }
    if (!msg)
        return true;
    int rc = blobmsg_parse(by_name, __TR181_NSLOOKUP_MAX, slots, blob_data(msg),
                           static_cast<unsigned int>(blob_len(msg)));
    return rc == 0 || rc == -EINVAL;
}

// JSON integers arrive as INT32, as INT64 beyond its range; INT8 is the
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

bool host_name_ok(const char *name)
{
    return tr181_host_is_acceptable(name) && tr181_dns_name_is_encodable(name);
}

bool interface_ok(const char *name)
{
    return name[0] == '\0' || tr181_interface_is_device_name(name);
}

// A name or an address, looked up like IPPing's Host; "" for the default.
bool dns_server_ok(const char *server)
{
    return server[0] == '\0' || tr181_host_is_acceptable(server);
}

} // namespace

bool tr181_dns_name_is_encodable(const char *name)
{
    std::size_t length = ::strnlen(name, kDnsMaxName + 2);
    if (length > 0 && name[length - 1] == '.')
        --length;
    if (length == 0 || length > kDnsMaxName)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] != '.') {
            if (++label > kDnsMaxLabel)
                return false;
            continue;
        }
        if (label == 0)
            return false;
        label = 0;
    }
    return label > 0;
}

int tr181_nslookup_request_take(blob_attr *msg, tr181_nslookup_request *out)
{
    blob_attr *slots[__TR181_NSLOOKUP_MAX];
    const char *host_name = nullptr;
    const char *interface = nullptr;
    const char *dns_server = nullptr;
    tr181_nslookup_request request{};
    if (!parse_by_name(slots, msg) || !text_of(slots[TR181_NSLOOKUP_HOST_NAME], nullptr, &host_name) ||
        !host_name_ok(host_name) || !text_of(slots[TR181_NSLOOKUP_INTERFACE], "", &interface) ||
        !interface_ok(interface) || !text_of(slots[TR181_NSLOOKUP_DNS_SERVER], "", &dns_server) ||
        !dns_server_ok(dns_server) ||
        !number_in(slots[TR181_NSLOOKUP_TIMEOUT], kTr181NslookupDefaultTimeoutMs, 1, kTr181MaxTimeoutMs,
                   &request.timeout_ms) ||
        !number_in(slots[TR181_NSLOOKUP_NUMBER_OF_REPETITIONS], kTr181NslookupDefaultRepetitions, 1,
                   kTr181NslookupMaxRepetitions, &request.repetitions) ||
        uint64_t{request.repetitions} * request.timeout_ms > kTr181MaxRunMs)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Lengths were checked above: the copies always fit.
    if (strcpy_s(request.host_name, sizeof request.host_name, host_name) != 0 ||
        strcpy_s(request.interface, sizeof request.interface, interface) != 0 ||
        strcpy_s(request.dns_server, sizeof request.dns_server, dns_server) != 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    *out = request;
    return UBUS_STATUS_OK;
}

} // namespace diag
