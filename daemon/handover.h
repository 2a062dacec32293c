// The traceroute child's result as it travels to the daemon over a pipe.
// The daemon trusts nothing it reads there: a child can die half-way through
// writing, so the reader takes a result only when every field is complete
// and within its bound.
//
// Layout (integers little-endian):
//   "TRR1"
//   text state                       (u16 length + bytes, no NUL)
//   i32 response_time
//   u8  hop count                    (at most kHandoverMaxHops)
//   per hop: text host, text address, i32 error code, text rtt
//   "END1"
#pragma once

#include "diagnostics.h"

#include <cstddef>
#include <cstdint>

namespace diag {

// The engine runs with -m 15.
constexpr int kHandoverMaxHops = 15;

// The result as the daemon keeps it: the engine's record with its hops copied in.
struct tracert_report {
    char state[65];
    int32_t response_time;
    int32_t hop_count;
    route_hop hops[kHandoverMaxHops];
    bool status_file_written = true; // the child's status file holds this result
};

constexpr std::size_t handover_text_room(std::size_t field) { return 2 + field - 1; }
constexpr std::size_t kHandoverMaxBytes =
    4 + handover_text_room(sizeof(traceroute_result::state)) + 4 + 1 +
    kHandoverMaxHops * (handover_text_room(sizeof(route_hop::hophost)) +
                        handover_text_room(sizeof(route_hop::hophost_address)) + 4 +
                        handover_text_room(sizeof(route_hop::hophost_rtt_time))) +
    4;

// Encodes the engine's record: numOfHops hops of pxRouteHops (none when it
// is null). Returns the number of bytes written, or -1 when the record breaks
// a bound (more than kHandoverMaxHops hops, an unterminated text) or out is
// too small.
long handover_encode(const traceroute_result &result, unsigned char *out, std::size_t size);

// Decodes exactly len bytes. False (report cleared) for anything truncated,
// garbled, out of bounds or followed by stray bytes.
bool handover_decode(const unsigned char *in, std::size_t len, tracert_report *report);

// Encodes and writes the whole record to fd. Returns 0 or a negated errno
// (-EINVAL when the record cannot be encoded).
int handover_write(int fd, const traceroute_result &result);

} // namespace diag
