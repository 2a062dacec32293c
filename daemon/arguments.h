// The methods' arguments as the handlers take them from the parsed message,
// and the checks that keep arguments we cannot honour safely away from the
// probes. Anything refused here answers UBUS_STATUS_INVALID_ARGUMENT and
// changes nothing.
#pragma once

#include "diagnosticsd.h"

#include "diag/echo.h"

#include <cstdint>

namespace diag {

// The largest echo payload one IPv4 datagram carries: size + 8 never overflows.
constexpr int32_t kPingMaxSize = echo4_max_payload;
constexpr int32_t kTracertDefaultTimeout = 5;

struct ping_arguments {
    const char *host;
    int32_t pause_us; // "timeout": pause after each answered probe
    int32_t count;
    int32_t size;     // payload bytes after the 8-byte echo header
};

struct tracert_arguments {
    const char *host;
    int32_t timeout;  // seconds, the engine's -w
};

// A control character would split or corrupt a status-file line.
bool host_has_control_character(const char *host);

// A traceroute host must reach the engine as exactly one operand of its
// option text: no blank (the engine splits there), no leading hyphen (it
// would read as an option).
bool tracert_host_is_one_operand(const char *host);

// 0 when the values can be measured, else UBUS_STATUS_INVALID_ARGUMENT.
int ping_arguments_check(const ping_arguments &args);
int tracert_arguments_check(const tracert_arguments &args);

// Takes the policy slots that blobmsg_parse filled (absent or mistyped = NULL),
// applies the defaults and the checks. Returns 0 or UBUS_STATUS_INVALID_ARGUMENT.
int ping_arguments_take(struct blob_attr *const slots[__PING_MAX], ping_arguments *out);
int tracert_arguments_take(struct blob_attr *const slots[__TRACERT_MAX], tracert_arguments *out);

} // namespace diag
