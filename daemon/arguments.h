// The methods' arguments as the handlers take them from the parsed message,
// and the checks that keep arguments we cannot honour safely away from the
// probes. Anything refused here answers UBUS_STATUS_INVALID_ARGUMENT and
// changes nothing.
#pragma once

#include "diagnosticsd.h"

#include "diag/echo.h"

#include <cstddef>
#include <cstdint>

namespace diag {

// The largest echo payload one IPv4 datagram carries: size + 8 never overflows.
constexpr int32_t kPingMaxSize = echo4_max_payload;
constexpr int32_t kTracertDefaultTimeout = 5;
// The longest wait per try a trace takes, in seconds: 15 hops of 3 tries
// then take at most 45 minutes.
constexpr int32_t kTracertMaxTimeout = 60;
// The daemon's wait for each echo reply.
constexpr uint32_t kPingReplyWaitMs = 3000;
// The longest a ping may take (count x (pause + the reply wait)): one hour.
constexpr int64_t kPingMaxRunMs = int64_t{3600} * 1000;
// TR-181's Host is a 256-character string, terminator included.
constexpr std::size_t kHostMaxLength = 255;
// The traceroute engine sees only the first 256 characters of its option text.
constexpr std::size_t kTracertOptionsMaxLength = 256;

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

// A blank would let a host carry extra fields into a status line, and the
// platform's IPv4 lookup stops reading a dotted address at the first blank.
bool host_has_blank(const char *host);

// A traceroute host must reach the engine as exactly one operand of its
// option text: no blank (the engine splits there), no leading hyphen (it
// would read as an option).
bool tracert_host_is_one_operand(const char *host);

// The engine's option text for a trace: its length, or -ENAMETOOLONG (buffer
// left empty) when it does not fit size characters and a terminator.
int tracert_options_format(const tracert_arguments &args, char *buffer, std::size_t size);

// The longest the run can take, in milliseconds: every probe answered just
// before its wait ends, then paused after.
int64_t ping_longest_run_ms(const ping_arguments &args);

// 0 when the values can be measured, else UBUS_STATUS_INVALID_ARGUMENT.
int ping_arguments_check(const ping_arguments &args);
int tracert_arguments_check(const tracert_arguments &args);

// Takes the policy slots that blobmsg_parse filled (absent or mistyped = NULL),
// applies the defaults and the checks. Returns 0 or UBUS_STATUS_INVALID_ARGUMENT.
int ping_arguments_take(struct blob_attr *const slots[__PING_MAX], ping_arguments *out);
int tracert_arguments_take(struct blob_attr *const slots[__TRACERT_MAX], tracert_arguments *out);

} // namespace diag
