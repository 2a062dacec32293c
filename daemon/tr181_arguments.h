// The input arguments of "diagnosticsd.tr181": the policies its methods
// register (their names and types are what `ubus -v list` shows) and the
// checks that turn a call's message into a plain request. Anything refused
// here answers UBUS_STATUS_INVALID_ARGUMENT and runs nothing.
//
// blobmsg_parse leaves a mistyped value's slot empty, so a string given for
// NumberOfRepetitions would silently become the default. The take routines
// therefore read the message themselves and refuse a value of the wrong
// type like one out of range.
#pragma once

#include "arguments.h"
#include "tr181_limits.h"

#include "diag/resolver.h"

#include <cstdint>
#include <net/if.h>

extern "C" {
#include <libubox/blobmsg.h>
}

// Argument slots of the methods' policies.
enum {
    TR181_PING_HOST,
    TR181_PING_INTERFACE,
    TR181_PING_PROTOCOL_VERSION,
    TR181_PING_NUMBER_OF_REPETITIONS,
    TR181_PING_TIMEOUT,
    TR181_PING_DATA_BLOCK_SIZE,
    TR181_PING_DSCP,
    __TR181_PING_MAX,
};

enum {
    TR181_TRACE_HOST,
    TR181_TRACE_INTERFACE,
    TR181_TRACE_PROTOCOL_VERSION,
    TR181_TRACE_NUMBER_OF_TRIES,
    TR181_TRACE_TIMEOUT,
    TR181_TRACE_DATA_BLOCK_SIZE,
    TR181_TRACE_DSCP,
    TR181_TRACE_MAX_HOP_COUNT,
    __TR181_TRACE_MAX,
};

enum {
    TR181_CANCEL_RUN_ID,
    __TR181_CANCEL_MAX,
};

extern const struct blobmsg_policy tr181_ping_policy[__TR181_PING_MAX];
extern const struct blobmsg_policy tr181_trace_policy[__TR181_TRACE_MAX];
extern const struct blobmsg_policy tr181_cancel_policy[__TR181_CANCEL_MAX];

namespace diag {

// Defaults where a call leaves an argument out. The trace's are the model's;
// the model gives the ping none but DSCP, so these are those of a plain
// ping from a router's page: three echoes of 56 bytes, a second for each.
constexpr uint32_t kTr181PingDefaultRepetitions = 3;
constexpr uint32_t kTr181PingDefaultTimeoutMs = 1000;
constexpr uint32_t kTr181PingDefaultDataBlockSize = 56;
constexpr uint32_t kTr181TraceDefaultTries = 3;
constexpr uint32_t kTr181TraceDefaultTimeoutMs = 5000;
constexpr uint32_t kTr181TraceDefaultDataBlockSize = 38;
constexpr uint32_t kTr181TraceDefaultMaxHopCount = 30;

// ProtocolVersion: "Any" lets the host's addresses decide.
enum class tr181_protocol { any, ipv4, ipv6 };

// "Any", "IPv4" or "IPv6".
const char *tr181_protocol_text(tr181_protocol protocol);
// AF_UNSPEC, AF_INET or AF_INET6: what a lookup for the request asks for.
int tr181_protocol_family(tr181_protocol protocol);
// The lookup's family rule for a ProtocolVersion (Any: IPv4, else IPv6).
family_rule tr181_family_rule(tr181_protocol protocol);

// A request owns its texts: the run outlives the call's message.
struct tr181_ping_request {
    char host[kHostMaxLength + 1];
    char interface[IFNAMSIZ];     // "" = the routing policy decides
    tr181_protocol protocol;
    uint32_t repetitions;
    uint32_t timeout_ms;          // the wait for each reply
    uint32_t data_block_size;     // bytes after the ICMP header
    uint32_t dscp;
};

struct tr181_trace_request {
    char host[kHostMaxLength + 1];
    char interface[IFNAMSIZ];
    tr181_protocol protocol;
    uint32_t tries;               // per hop
    uint32_t timeout_ms;          // the wait for each try
    uint32_t data_block_size;
    uint32_t dscp;
    uint32_t max_hop_count;
};

struct tr181_cancel_request {
    uint32_t run_id;
};

// A device name SO_BINDTODEVICE can take, by the kernel's rule for device
// names: 1 to IFNAMSIZ-1 characters, no '/', ':', blank or control
// character, not "." or "..". The empty name (no binding) is not one.
bool tr181_interface_is_device_name(const char *name);

// Host is mandatory: a non-empty text that passes the "ping" host checks
// and cannot be read as an option.
bool tr181_host_is_acceptable(const char *host);

// Read the call's message (may be null) into *out: 0, or
// UBUS_STATUS_INVALID_ARGUMENT with *out untouched.
int tr181_ping_request_take(struct blob_attr *msg, tr181_ping_request *out);
int tr181_trace_request_take(struct blob_attr *msg, tr181_trace_request *out);
int tr181_cancel_request_take(struct blob_attr *msg, tr181_cancel_request *out);

} // namespace diag
