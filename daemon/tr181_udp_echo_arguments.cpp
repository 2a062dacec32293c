/*
 * Turns the untyped messages of two bus calls into plain, range-checked requests. A policy table
 * names the fields, the parser sorts them into slots by enum index, and small readers check a slot
 * each or supply its default. Both take functions fill a local request and copy it out as their
 * last step, so a refused message leaves the caller's struct as it was. Beyond the single fields
 * they also limit the worst-case length of the whole run.
 */
#include "tr181_udp_echo_arguments.h"

#include "tr181_readers.h"

#include <cstring>
#include <safe_str_lib.h>

// The entries must stand in the order of the TR181_UDP_CLIENT_ enum, since the slots are read by
// those indexes. Swapping two lines here would hand one field's value to another.
const struct blobmsg_policy tr181_udp_echo_client_policy[__TR181_UDP_CLIENT_MAX] = {
    {"Host", BLOBMSG_TYPE_STRING},
    {"Port", BLOBMSG_TYPE_INT32},
    {"Interface", BLOBMSG_TYPE_STRING},
    {"ProtocolVersion", BLOBMSG_TYPE_STRING},
    {"NumberOfRepetitions", BLOBMSG_TYPE_INT32},
    {"Timeout", BLOBMSG_TYPE_INT32},
    {"DataBlockSize", BLOBMSG_TYPE_INT32},
    {"DSCP", BLOBMSG_TYPE_INT32},
    {"InterTransmissionTime", BLOBMSG_TYPE_INT32},
    {"EnableIndividualPacketResults", BLOBMSG_TYPE_BOOL},
};

// Follows the order of the TR181_SELECTION_ enum for the same reason.
const struct blobmsg_policy tr181_server_selection_policy[__TR181_SELECTION_MAX] = {
    {"HostList", BLOBMSG_TYPE_STRING},
    {"Protocol", BLOBMSG_TYPE_STRING},
    {"ProtocolVersion", BLOBMSG_TYPE_STRING},
    {"Interface", BLOBMSG_TYPE_STRING},
    {"NumberOfRepetitions", BLOBMSG_TYPE_INT32},
    {"Timeout", BLOBMSG_TYPE_INT32},
    {"X_DIAGNOSTICSD_Port", BLOBMSG_TYPE_INT32},
};

namespace diag {

namespace {

// Only an explicit IPv6 gets the IPv6 limit. Any shares the IPv4 one, 65535 - 20 - 8 = 65507
// bytes, because the family is not known until the host is resolved.
uint32_t data_block_size_limit(tr181_protocol protocol)
{
    return protocol == tr181_protocol::ipv6 ? kTr181UdpEchoMaxDataBlockSizeIPv6 : kTr181UdpEchoMaxDataBlockSizeIPv4;
}

// An absent protocol counts as ICMP. The comparison is exact, so "UDP Echo" is taken and "udp
// echo" is refused, with *out left alone.
bool selection_protocol_of(blob_attr *slot, tr181_selection_protocol *out)
{
    const char *text = nullptr;
    if (!tr181_text_of(slot, "ICMP", &text))
        return false;
    for (auto p : {tr181_selection_protocol::icmp, tr181_selection_protocol::udp_echo}) {
        if (std::strcmp(text, tr181_selection_protocol_text(p)) == 0) {
            *out = p;
            return true;
        }
    }
    return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A mandatory number: absent is refused like out of range.
bool required_number_in(blob_attr *slot, uint32_t min, uint32_t max, uint32_t *out)
{
    // The slot is tested first, so the fallback 0 is never used in place of a missing number.
    return slot && tr181_number_in(slot, 0, min, max, out);
}

// The bus's boolean (JSON true and false); a number is none.
bool flag_in(blob_attr *slot, bool fallback, bool *out)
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

// ProtocolVersion: the model's words, spelt exactly; absent is "Any".
bool protocol_in(blob_attr *slot, tr181_protocol *out)
{
    const char *text = nullptr;
    if (!tr181_text_of(slot, "Any", &text))
        return false;
    // Comparing against the text function's own words keeps the accepted spellings and the
    // reported ones the same.
    for (tr181_protocol p : {tr181_protocol::any, tr181_protocol::ipv4, tr181_protocol::ipv6}) {
        if (std::strcmp(text, tr181_protocol_text(p)) == 0) {
            *out = p;
            return true;
        }
    }
    return false;
}

// Interface: absent or "" lets the routing table decide; else a device name.
bool interface_in(blob_attr *slot, const char **out)
{
    // The empty string passes before the device name check. Only the form of a name is checked
    // here; whether such a device exists is left to the caller.
    return tr181_text_of(slot, "", out) && ((*out)[0] == '\0' || tr181_interface_is_device_name(*out));
}

} // namespace

const char *tr181_selection_protocol_text(tr181_selection_protocol protocol)
{
    return protocol == tr181_selection_protocol::udp_echo ? "UDP Echo" : "ICMP";
}

// The checks run left to right and stop at the first refusal, so later ones may rely on earlier
// ones. The protocol has to be read before the data block size, whose upper limit depends on it.
int tr181_udp_echo_request_take(blob_attr *msg, tr181_udp_echo_request *out)
{
    blob_attr *slots[__TR181_UDP_CLIENT_MAX];
    const char *host = nullptr;
    const char *interface = nullptr;
    tr181_udp_echo_request r{};
    if (!tr181_parse_by_name(tr181_udp_echo_client_policy, __TR181_UDP_CLIENT_MAX, slots, msg) ||
        !tr181_text_of(slots[TR181_UDP_CLIENT_HOST], nullptr, &host) || !tr181_host_is_acceptable(host) ||
        !required_number_in(slots[TR181_UDP_CLIENT_PORT], 1, kTr181MaxPort, &r.port) ||
        !interface_in(slots[TR181_UDP_CLIENT_INTERFACE], &interface) ||
        !protocol_in(slots[TR181_UDP_CLIENT_PROTOCOL_VERSION], &r.protocol) ||
        !tr181_number_in(slots[TR181_UDP_CLIENT_NUMBER_OF_REPETITIONS], kTr181UdpEchoDefaultRepetitions, 1,
                            kTr181MaxNumberOfRepetitions, &r.repetitions) ||
        !tr181_number_in(slots[TR181_UDP_CLIENT_TIMEOUT], kTr181UdpEchoDefaultTimeoutMs, 1, kTr181MaxTimeoutMs,
                            &r.timeout_ms) ||
        !tr181_number_in(slots[TR181_UDP_CLIENT_DATA_BLOCK_SIZE], kTr181UdpEchoDefaultDataBlockSize, 1,
                            data_block_size_limit(r.protocol), &r.data_block_size) ||
        !tr181_number_in(slots[TR181_UDP_CLIENT_DSCP], 0, 0, kTr181MaxDscp, &r.dscp) ||
        !tr181_number_in(slots[TR181_UDP_CLIENT_INTER_TRANSMISSION_TIME], kTr181UdpEchoDefaultInterTransmissionMs,
                            1, kTr181UdpEchoMaxInterTransmissionMs, &r.inter_transmission_ms) ||
        !flag_in(slots[TR181_UDP_CLIENT_ENABLE_INDIVIDUAL_PACKET_RESULTS], false, &r.individual_results))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Each probe takes its wait or the interval, whichever is longer.
    const uint64_t per_probe_ms = r.timeout_ms > r.inter_transmission_ms ? r.timeout_ms : r.inter_transmission_ms;
    // Bounds the whole run, not just its parts: 10 repetitions with a timeout of 1000 ms and an
    // interval of 5000 ms count as 50000 ms. The first factor is widened so that the product is
    // computed in 64 bits. The copies also refuse a name too long for its field.
    if (uint64_t{r.repetitions} * per_probe_ms > kTr181MaxRunMs ||
        strcpy_s(r.host, sizeof r.host, host) != 0 || strcpy_s(r.interface, sizeof r.interface, interface) != 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    *out = r;
    return UBUS_STATUS_OK;
}

// Cuts the list at its commas, trims and checks each piece, and collects the pieces locally so
// that a bad entry late in the list leaves out untouched. The caller's array needs room for as
// many rows as are found, up to kTr181MaxHostListEntries.
int tr181_host_list_split(const char *list, char (*out)[kHostMaxLength + 1])
{
    char entries[kTr181MaxHostListEntries][kHostMaxLength + 1];
    int count = 0;
    const char *at = list;
    for (;;) {
        const char *end = std::strchr(at, ',');
        const char *stop = end ? end : at + std::strlen(at);
        // Trimming stays between at and stop, so an entry of blanks shrinks to length 0 instead of
        // running into its neighbour. For " h1 , h2" the first piece is " h1 ", at moves to the h,
        // last moves back behind the 1, and the length is 2.
        while (at < stop && is_blank(*at))
            ++at;
        const char *last = stop;
        while (last > at && is_blank(last[-1]))
            --last;
        const auto length = static_cast<std::size_t>(last - at);
        // The count is tested before anything is stored, so an eleventh entry never reaches the
        // array. An empty list, "h1,,h2" and a trailing comma as in "h1," all yield an entry of
        // length 0 and are refused.
        if (count == static_cast<int>(kTr181MaxHostListEntries) || length == 0 || length > kHostMaxLength)
            return -1;
        std::memcpy(entries[count], at, length);
        // The terminator fits because length is at most kHostMaxLength and a row has one byte
        // more.
        entries[count][length] = '\0';
        if (!tr181_host_is_acceptable(entries[count]))
            return -1;
        ++count;
        if (!end)
            break;
        at = end + 1;
    }
    // Copies only the rows that were filled; those behind them in out keep their old contents.
    std::memcpy(out, entries, sizeof entries[0] * static_cast<std::size_t>(count));
    return count;
}

int tr181_server_selection_request_take(blob_attr *msg, tr181_server_selection_request *out)
{
    blob_attr *slots[__TR181_SELECTION_MAX];
    const char *list = nullptr;
    const char *interface = nullptr;
    tr181_server_selection_request r{};
    if (!tr181_parse_by_name(tr181_server_selection_policy, __TR181_SELECTION_MAX, slots, msg) ||
        !tr181_text_of(slots[TR181_SELECTION_HOST_LIST], nullptr, &list) ||
        !selection_protocol_of(slots[TR181_SELECTION_PROTOCOL], &r.protocol) ||
        !protocol_in(slots[TR181_SELECTION_PROTOCOL_VERSION], &r.protocol_version) ||
        !interface_in(slots[TR181_SELECTION_INTERFACE], &interface) ||
        !tr181_number_in(slots[TR181_SELECTION_NUMBER_OF_REPETITIONS], kTr181SelectionDefaultRepetitions, 1,
                            kTr181MaxNumberOfRepetitions, &r.repetitions) ||
        !tr181_number_in(slots[TR181_SELECTION_TIMEOUT], kTr181SelectionDefaultTimeoutMs, 1, kTr181MaxTimeoutMs,
                            &r.timeout_ms) ||
        !tr181_number_in(slots[TR181_SELECTION_PORT], kTr181SelectionDefaultPort, 1, kTr181MaxPort, &r.port))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // The port belongs to UDP Echo: with ICMP it would be silently ignored.
    if (slots[TR181_SELECTION_PORT] && r.protocol != tr181_selection_protocol::udp_echo)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // The split writes straight into the local request, which has exactly kTr181MaxHostListEntries
    // rows, the most it can return.
    const int count = tr181_host_list_split(list, r.hosts);
    if (count < 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    r.host_count = static_cast<uint32_t>(count);
    // Hosts multiply the time, as every one gets all repetitions: 3 rounds over 10 hosts at 1000
    // ms make 30000 ms. The widened first factor carries the whole product in 64 bits.
    if (uint64_t{r.repetitions} * r.host_count * r.timeout_ms > kTr181MaxRunMs ||
        strcpy_s(r.interface, sizeof r.interface, interface) != 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    *out = r;
    return UBUS_STATUS_OK;
}

} // namespace diag
