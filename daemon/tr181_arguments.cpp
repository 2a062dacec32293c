/*
 * Turns the message of a ping, trace or cancel call into a plain request struct, or refuses it.
 * The ping and trace routines parse the message into slots, have common_take read the inputs they
 * share, read their own numbers, bound the total run time and then copy the texts out of the
 * message. The caller's struct is written only after the last check has passed. Small mappings
 * from the protocol to its text, socket family and lookup rule, and the host and device name
 * checks, sit between the helpers and those routines.
 */
#include "tr181_arguments.h"
#include "tr181_readers.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <safe_str_lib.h>
#include <sys/socket.h>

// Entries are positional: the index of each must equal its TR181_PING_ slot, because the code
// reads slots by those constants. An entry inserted in the middle without the same change to the
// enum would make one argument be read as another.
const struct blobmsg_policy tr181_ping_policy[__TR181_PING_MAX] = {
    {"Host", BLOBMSG_TYPE_STRING},
    {"Interface", BLOBMSG_TYPE_STRING},
    {"ProtocolVersion", BLOBMSG_TYPE_STRING},
    {"NumberOfRepetitions", BLOBMSG_TYPE_INT32},
    {"Timeout", BLOBMSG_TYPE_INT32},
    {"DataBlockSize", BLOBMSG_TYPE_INT32},
    {"DSCP", BLOBMSG_TYPE_INT32},
};

// Same rule as the ping table, with the TR181_TRACE_ slots. MaxHopCount comes last, so the shared
// inputs before it keep their positions.
const struct blobmsg_policy tr181_trace_policy[__TR181_TRACE_MAX] = {
    {"Host", BLOBMSG_TYPE_STRING},
    {"Interface", BLOBMSG_TYPE_STRING},
    {"ProtocolVersion", BLOBMSG_TYPE_STRING},
    {"NumberOfTries", BLOBMSG_TYPE_INT32},
    {"Timeout", BLOBMSG_TYPE_INT32},
    {"DataBlockSize", BLOBMSG_TYPE_INT32},
    {"DSCP", BLOBMSG_TYPE_INT32},
    {"MaxHopCount", BLOBMSG_TYPE_INT32},
};

const struct blobmsg_policy tr181_cancel_policy[__TR181_CANCEL_MAX] = {
    {"RunID", BLOBMSG_TYPE_INT32},
};

namespace diag {

namespace {

// The inputs both tests share sit at the same slots of both tables, so one
// reader serves both.
constexpr bool same_slot(int ping, int trace) { return ping == trace; }
// common_take indexes the trace's slots with the TR181_PING_ names, which works only while these
// hold. Slot 3 is absent here because it differs: NumberOfRepetitions for a ping, NumberOfTries
// for a trace, each read by its own take routine.
static_assert(same_slot(TR181_PING_HOST, TR181_TRACE_HOST) &&
              same_slot(TR181_PING_INTERFACE, TR181_TRACE_INTERFACE) &&
              same_slot(TR181_PING_PROTOCOL_VERSION, TR181_TRACE_PROTOCOL_VERSION) &&
              same_slot(TR181_PING_TIMEOUT, TR181_TRACE_TIMEOUT) &&
              same_slot(TR181_PING_DATA_BLOCK_SIZE, TR181_TRACE_DATA_BLOCK_SIZE) &&
              same_slot(TR181_PING_DSCP, TR181_TRACE_DSCP));

constexpr int kMostSlots = __TR181_TRACE_MAX;
static_assert(__TR181_PING_MAX <= kMostSlots && __TR181_CANCEL_MAX <= kMostSlots);

// The model's enumeration, spelt exactly.
bool protocol_of(const char *text, tr181_protocol *out)
{
    static constexpr struct {
        const char *text;
        tr181_protocol protocol;
    } kWords[] = {{"Any", tr181_protocol::any},
                  {"IPv4", tr181_protocol::ipv4},
                  {"IPv6", tr181_protocol::ipv6}};
    // The comparison is case-sensitive, so "ipv4" is refused; *out is then left as it was.
    for (const auto &word : kWords) {
        if (std::strcmp(text, word.text) == 0) {
            *out = word.protocol;
            return true;
        }
    }
    return false;
}

uint32_t data_block_size_limit(tr181_protocol protocol)
{
    return protocol == tr181_protocol::ipv6 ? kTr181MaxDataBlockSizeIPv6 : kTr181MaxDataBlockSizeIPv4;
}

// The product is taken in 64 bits so that it cannot wrap, and the limit itself, 1,200,000 ms,
// still passes. A ping of 1000 repetitions at 1000 ms is 1,000,000 and fits; at 2000 ms it is
// 2,000,000 and is refused.
bool run_fits(uint64_t probes, uint32_t timeout_ms)
{
    return probes * timeout_ms <= kTr181MaxRunMs;
}

// What IPPing and TraceRoute share; the texts still point into the message.
struct common_inputs {
    const char *host = nullptr;
    const char *interface = nullptr;
    tr181_protocol protocol = tr181_protocol::any;
    uint32_t timeout_ms = 0;
    uint32_t data_block_size = 0;
    uint32_t dscp = 0;
};

// Reads the shared inputs into *out and stops at the first bad one, so after false *out may be
// partly filled. The caller passes its own defaults, since ping and trace differ in Timeout and
// DataBlockSize.
bool common_take(blob_attr *const *slots, uint32_t default_timeout_ms, uint32_t default_data_block_size,
                 common_inputs *out)
{
    const char *protocol = nullptr;
    // tr181_host_is_acceptable refuses null and the empty text, so a call without a Host cannot
    // get past this line.
    if (!tr181_text_of(slots[TR181_PING_HOST], nullptr, &out->host) || !tr181_host_is_acceptable(out->host))
        return false;
    // The empty name means no binding and has to be let through first, because
    // tr181_interface_is_device_name refuses it.
    if (!tr181_text_of(slots[TR181_PING_INTERFACE], "", &out->interface) ||
        (out->interface[0] && !tr181_interface_is_device_name(out->interface)))
        return false;
    if (!tr181_text_of(slots[TR181_PING_PROTOCOL_VERSION], "Any", &protocol) ||
        !protocol_of(protocol, &out->protocol))
        return false;
    // The protocol must have been read before this point: the upper bound of DataBlockSize is
    // chosen from out->protocol.
    return tr181_number_in(slots[TR181_PING_TIMEOUT], default_timeout_ms, 1, kTr181MaxTimeoutMs, &out->timeout_ms) &&
           tr181_number_in(slots[TR181_PING_DATA_BLOCK_SIZE], default_data_block_size, 1,
                     data_block_size_limit(out->protocol), &out->data_block_size) &&
           tr181_number_in(slots[TR181_PING_DSCP], 0, 0, kTr181MaxDscp, &out->dscp);
}

// Lengths were checked by common_take: the copies always fit.
template <std::size_t HostSize, std::size_t InterfaceSize>
bool copy_texts(const common_inputs &in, char (&host)[HostSize], char (&interface)[InterfaceSize])
{
    // The sizes are deduced from the arrays, so a changed field length in a request struct is
    // followed here without an edit.
    return strcpy_s(host, HostSize, in.host) == 0 && strcpy_s(interface, InterfaceSize, in.interface) == 0;
}

} // namespace

// tr181_input_protocol matches a call's text against these words, while protocol_of has a table of
// its own; a change of spelling has to be made in both.
const char *tr181_protocol_text(tr181_protocol protocol)
{
    switch (protocol) {
    case tr181_protocol::ipv4:
        return "IPv4";
    case tr181_protocol::ipv6:
        return "IPv6";
    case tr181_protocol::any:
        break;
    }
    return "Any";
}

int tr181_protocol_family(tr181_protocol protocol)
{
    switch (protocol) {
    case tr181_protocol::ipv4:
        return AF_INET;
    case tr181_protocol::ipv6:
        return AF_INET6;
    case tr181_protocol::any:
        break;
    }
    return AF_UNSPEC;
}

family_rule tr181_family_rule(tr181_protocol protocol)
{
    switch (protocol) {
    case tr181_protocol::ipv4:
        return family_rule::ipv4;
    case tr181_protocol::ipv6:
        return family_rule::ipv6;
    default:
        return family_rule::any;
    }
}

// The name must not be null. The empty name is refused here, so callers that allow it test for it
// themselves.
bool tr181_interface_is_device_name(const char *name)
{
    // strnlen looks at no more than IFNAMSIZ bytes; a result of IFNAMSIZ means no terminator was
    // found and the name is too long. With Linux's value of 16, 15 characters pass and 16 do not.
    // The string functions below rely on this check having passed.
    const std::size_t length = ::strnlen(name, IFNAMSIZ);
    if (length == 0 || length >= IFNAMSIZ)
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    return std::strpbrk(name, "/: ") == nullptr && !host_has_control_character(name);
}

bool tr181_host_is_acceptable(const char *host)
{
    // Counting stops one character past the limit, which is enough to tell a text of exactly
    // kHostMaxLength, accepted, from a longer one. Null, empty and overlong texts are sorted out
    // before the other two checks see the host.
    return host && host[0] && ::strnlen(host, kHostMaxLength + 1) <= kHostMaxLength &&
           tracert_host_is_one_operand(host) && !host_has_control_character(host);
}

int tr181_ping_request_take(blob_attr *msg, tr181_ping_request *out)
{
    blob_attr *slots[__TR181_PING_MAX];
    common_inputs common;
    tr181_ping_request request{};
    // The order counts: slots holds nothing usable until the parse has succeeded, run_fits needs
    // both the repetitions and the shared timeout, and the copies come last, once the texts have
    // passed their checks.
    if (!tr181_parse_by_name(tr181_ping_policy, __TR181_PING_MAX, slots, msg) ||
        !common_take(slots, kTr181PingDefaultTimeoutMs, kTr181PingDefaultDataBlockSize, &common) ||
        !tr181_number_in(slots[TR181_PING_NUMBER_OF_REPETITIONS], kTr181PingDefaultRepetitions, 1,
                   kTr181MaxNumberOfRepetitions, &request.repetitions) ||
        !run_fits(request.repetitions, common.timeout_ms) ||
        !copy_texts(common, request.host, request.interface))
        return UBUS_STATUS_INVALID_ARGUMENT;
    request.protocol = common.protocol;
    request.timeout_ms = common.timeout_ms;
    request.data_block_size = common.data_block_size;
    request.dscp = common.dscp;
    *out = request;
    return UBUS_STATUS_OK;
}

int tr181_trace_request_take(blob_attr *msg, tr181_trace_request *out)
{
    blob_attr *slots[__TR181_TRACE_MAX];
    common_inputs common;
    tr181_trace_request request{};
    // Same order as for a ping, but the probes are hops times tries. The defaults give 30 × 3 ×
    // 5000 = 450,000 ms, well inside the limit. With 64 hops and 3 tries, 192 probes, the longest
    // Timeout accepted is 1,200,000 / 192 = 6250 ms.
    if (!tr181_parse_by_name(tr181_trace_policy, __TR181_TRACE_MAX, slots, msg) ||
        !common_take(slots, kTr181TraceDefaultTimeoutMs, kTr181TraceDefaultDataBlockSize, &common) ||
        !tr181_number_in(slots[TR181_TRACE_NUMBER_OF_TRIES], kTr181TraceDefaultTries, 1, kTr181MaxNumberOfTries,
                   &request.tries) ||
        !tr181_number_in(slots[TR181_TRACE_MAX_HOP_COUNT], kTr181TraceDefaultMaxHopCount, 1, kTr181MaxHopCount,
                   &request.max_hop_count) ||
        !run_fits(uint64_t{request.max_hop_count} * request.tries, common.timeout_ms) ||
        !copy_texts(common, request.host, request.interface))
        return UBUS_STATUS_INVALID_ARGUMENT;
    request.protocol = common.protocol;
    request.timeout_ms = common.timeout_ms;
    request.data_block_size = common.data_block_size;
    request.dscp = common.dscp;
    *out = request;
    return UBUS_STATUS_OK;
}

// Only the form of the identifier is checked here; whether such a run exists is not looked up.
// *out is written on success alone.
int tr181_cancel_request_take(blob_attr *msg, tr181_cancel_request *out)
{
    blob_attr *slots[__TR181_CANCEL_MAX];
    uint32_t run_id = 0;
    // Run identifiers start at 1 and stay within what a signed 32-bit reader
    // takes, the way every result set carries them.
    if (!tr181_parse_by_name(tr181_cancel_policy, __TR181_CANCEL_MAX, slots, msg) || !slots[TR181_CANCEL_RUN_ID] ||
        !tr181_number_in(slots[TR181_CANCEL_RUN_ID], 0, 1, INT32_MAX, &run_id))
        return UBUS_STATUS_INVALID_ARGUMENT;
    out->run_id = run_id;
    return UBUS_STATUS_OK;
}

} // namespace diag
