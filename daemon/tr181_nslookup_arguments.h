// The inputs of "NSLookupDiagnostics" on "diagnosticsd.tr181": its policy
// (the names and types `ubus -v list` shows) and the check that turns a
// call's message into a plain request. As for IPPing, the message is read
// by name, so a value of the wrong type is refused like one out of range:
// anything refused answers UBUS_STATUS_INVALID_ARGUMENT and runs nothing.
#pragma once

#include "arguments.h"
#include "tr181_limits.h"

#include <cstdint>
#include <net/if.h>

extern "C" {
#include <libubox/blobmsg.h>
}

enum {
    TR181_NSLOOKUP_HOST_NAME,
    TR181_NSLOOKUP_INTERFACE,
    TR181_NSLOOKUP_DNS_SERVER,
    TR181_NSLOOKUP_TIMEOUT,
    TR181_NSLOOKUP_NUMBER_OF_REPETITIONS,
    __TR181_NSLOOKUP_MAX,
};

extern const struct blobmsg_policy tr181_nslookup_policy[__TR181_NSLOOKUP_MAX];

namespace diag {

// The model makes Timeout and NumberOfRepetitions mandatory for a USP
// agent, which always sends them; a plain bus caller that leaves them out
// gets one lookup that waits as long as the C libraries' first try (5 s).
constexpr uint32_t kTr181NslookupDefaultTimeoutMs = 5000;
constexpr uint32_t kTr181NslookupDefaultRepetitions = 1;
// Every repetition is a row of the result set, up to about 900 bytes with
// ten IPv6 addresses and a long name: a hundred keep a set under 100 KiB,
// well within one bus message. (The model sets no bound.)
constexpr uint32_t kTr181NslookupMaxRepetitions = 100;

struct tr181_nslookup_request {
    char host_name[kHostMaxLength + 1];
    char interface[IFNAMSIZ];              // "" = the routing policy decides
    char dns_server[kHostMaxLength + 1];   // "" = the first server of resolv.conf
    uint32_t timeout_ms;                   // the wait for each response
    uint32_t repetitions;
};

// A name DNS can carry: labels of 1 to 63 characters, at most 253 in all
// (a trailing dot aside).
bool tr181_dns_name_is_encodable(const char *name);

// Reads the call's message (may be null) into *out: 0, or
// UBUS_STATUS_INVALID_ARGUMENT with *out untouched.
int tr181_nslookup_request_take(struct blob_attr *msg, tr181_nslookup_request *out);

} // namespace diag
