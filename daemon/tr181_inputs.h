// Readers for the input arguments of "diagnosticsd.tr181", for methods
// whose checks live in files of their own: a call's message read by name,
// a value of the wrong type refused like one out of range (blobmsg_parse
// alone would leave a mistyped slot empty, and its default would be taken).
#pragma once

#include "tr181_arguments.h"

#include <cstdint>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace diag {

// The most slots a policy read here may have.
constexpr int kTr181MaxInputs = 16;

// Fills slots[0..n) by the policy's names, whatever the values' types; an
// empty or null message has no arguments. False for more than
// kTr181MaxInputs slots, or a message the bus's own checks refuse.
bool tr181_inputs_by_name(const blobmsg_policy *policy, int n, blob_attr **slots, blob_attr *msg);

// An absent slot takes the fallback; a present one must be an integer
// (INT16, INT32 or INT64: JSON numbers arrive as the last two) in min..max.
bool tr181_input_number(blob_attr *slot, uint32_t fallback, uint32_t min, uint32_t max, uint32_t *out);
// A mandatory number: absent is refused.
bool tr181_input_required_number(blob_attr *slot, uint32_t min, uint32_t max, uint32_t *out);
// A string; absent takes the fallback, and a null fallback makes it mandatory.
bool tr181_input_text(blob_attr *slot, const char *fallback, const char **out);
// The bus's boolean (JSON true and false); a number is none.
bool tr181_input_flag(blob_attr *slot, bool fallback, bool *out);
// ProtocolVersion: "Any", "IPv4" or "IPv6", spelt exactly; absent is "Any".
bool tr181_input_protocol(blob_attr *slot, tr181_protocol *out);
// Interface: absent or "" (the routing table decides), else a device name
// (tr181_interface_is_device_name).
bool tr181_input_interface(blob_attr *slot, const char **out);

} // namespace diag
