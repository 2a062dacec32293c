// Reading the agents' arguments by name: a value of the wrong type is
// refused rather than taken for an absent one (which blobmsg_parse's typed
// slots would do, so that a mistyped value would silently become a default).
#pragma once

#include <cstdint>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace diag {

// The largest argument table a method of the agents' object has.
constexpr int kTr181MostArguments = 16;

// Fills slots[0..n) by the policy's names alone, whatever the types (n at
// most kTr181MostArguments). False for a message that is no table.
bool tr181_parse_by_name(const blobmsg_policy *policy, int n, blob_attr **slots, blob_attr *msg);

// A number as a caller sends it: JSON integers arrive as INT32, as INT64
// beyond its range, both signed. INT8 is the bus's boolean and no number;
// a double, a string or a table is none either.
bool tr181_integer_of(blob_attr *slot, int64_t *out);

// An absent slot takes the fallback; a present one must be a number in range.
bool tr181_number_in(blob_attr *slot, uint32_t fallback, uint32_t min, uint32_t max, uint32_t *out);

// An absent slot takes the fallback (none when null); a present one must be a string.
bool tr181_text_of(blob_attr *slot, const char *fallback, const char **out);

} // namespace diag
