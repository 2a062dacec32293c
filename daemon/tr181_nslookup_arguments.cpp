/*
 * Reads the five inputs of a lookup call from its message, checks each one and copies them into a
 * plain struct. Texts pass small predicates before any copy: the host name must be acceptable as a
 * host and also fit DNS labels, while interface and server may be empty. One failed check refuses
 * the whole call.
 */
#include "tr181_nslookup_arguments.h"
#include "tr181_readers.h"

#include "tr181_arguments.h"

#include <cerrno>
#include <cstring>
#include <safe_str_lib.h>

// Rows stand in the order of the enum, because the parsed slots are indexed by it; a new input
// needs the same place in both.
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
    // The scan stops at 255 characters: enough to accept 253 plus a trailing dot, while a longer
    // name still counts 254 or more after the dot is dropped and is refused.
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
    // A name may not end in an empty label: "a.." loses one dot above, and the other leaves the
    // count at 0 here.
    return label > 0;
}

int tr181_nslookup_request_take(blob_attr *msg, tr181_nslookup_request *out)
{
    blob_attr *slots[__TR181_NSLOOKUP_MAX];
    const char *host_name = nullptr;
    const char *interface = nullptr;
    const char *dns_server = nullptr;
    // Filled locally and copied out last, so a refusal leaves the caller's struct alone. The
    // product check comes after both numbers are read and is done in 64 bits, where it cannot
    // wrap.
    tr181_nslookup_request request{};
    if (!tr181_parse_by_name(tr181_nslookup_policy, __TR181_NSLOOKUP_MAX, slots, msg) || !tr181_text_of(slots[TR181_NSLOOKUP_HOST_NAME], nullptr, &host_name) ||
        !host_name_ok(host_name) || !tr181_text_of(slots[TR181_NSLOOKUP_INTERFACE], "", &interface) ||
        !interface_ok(interface) || !tr181_text_of(slots[TR181_NSLOOKUP_DNS_SERVER], "", &dns_server) ||
        !dns_server_ok(dns_server) ||
        !tr181_number_in(slots[TR181_NSLOOKUP_TIMEOUT], kTr181NslookupDefaultTimeoutMs, 1, kTr181MaxTimeoutMs,
                   &request.timeout_ms) ||
        !tr181_number_in(slots[TR181_NSLOOKUP_NUMBER_OF_REPETITIONS], kTr181NslookupDefaultRepetitions, 1,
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
