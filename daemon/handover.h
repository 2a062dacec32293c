// The traceroute child's result as it travels to the daemon over a pipe: one
// record per hop, written as soon as the hop is final, then one end record.
// The daemon trusts nothing it reads there: a child can die half-way through
// writing, so the reader takes a record only when every field is complete and
// within its bound, hops only in order, and the result only when the end
// record came last.
//
// Layout (integers little-endian, texts as u16 length + bytes, no NUL):
//   hop: "HOP2" u8 number (1, 2, ... in order, at most kHandoverMaxHops)
//        text host, text address, i32 error code, text rtt   (the route_hop)
//        u8 tries sent (at most 3), per try: u8 answered, u32 rtt µs,
//        u8 ICMP type, u8 ICMP code; text address (wide enough for IPv6)
//   end: "TRR2" text state, i32 response_time, u8 hop count (0, or every
//        hop sent), u8 status file written, text source address,
//        i32 send errno, "END2"
#pragma once

#include "diagnostics.h"

#include <cstddef>
#include <cstdint>

namespace diag {

// The engine runs with -m 15.
constexpr int kHandoverMaxHops = 15;
constexpr int kHandoverMaxTries = 3;
// INET6_ADDRSTRLEN: the longest numeric IPv6 address and its terminator.
constexpr std::size_t kHandoverAddressSize = 46;

struct handover_try {
    bool answered;
    uint32_t rtt_us;
    uint8_t icmp_type;
    uint8_t icmp_code;
};

// What a hop carries beyond its route_hop record.
struct handover_hop_detail {
    int32_t tries_sent;
    handover_try tries[kHandoverMaxTries];
    char address[kHandoverAddressSize]; // numeric, "" for a silent hop
};

// What the end record carries beyond the engine's record.
struct handover_end {
    bool status_file_written;
    char source[kHandoverAddressSize]; // the probes' source address, "" when none left
    int32_t send_error;                // errno of the send that ended the run, else 0
};

// The result as the daemon keeps it: the engine's record with its hops copied in.
struct tracert_report {
    char state[65];
    int32_t response_time;
    int32_t hop_count;
    route_hop hops[kHandoverMaxHops];
    handover_hop_detail details[kHandoverMaxHops];
    bool status_file_written = true; // the child's status file holds this result
    char source[kHandoverAddressSize];
    int32_t send_error;
};

constexpr std::size_t handover_text_room(std::size_t field) { return 2 + field - 1; }
constexpr std::size_t kHandoverHopMaxBytes =
    4 + 1 + handover_text_room(sizeof(route_hop::hophost)) + handover_text_room(sizeof(route_hop::hophost_address)) +
    4 + handover_text_room(sizeof(route_hop::hophost_rtt_time)) + 1 + kHandoverMaxTries * (1 + 4 + 1 + 1) +
    handover_text_room(kHandoverAddressSize);
constexpr std::size_t kHandoverEndMaxBytes = 4 + handover_text_room(sizeof(traceroute_result::state)) + 4 + 1 +
                                             1 + handover_text_room(kHandoverAddressSize) + 4 + 4;
constexpr std::size_t kHandoverMaxBytes = kHandoverMaxHops * kHandoverHopMaxBytes + kHandoverEndMaxBytes;

// The child's side. Each returns the bytes written, or -1 when a bound is
// broken (number out of 1..kHandoverMaxHops, more tries than 3, an
// unterminated text) or out is too small.
long handover_encode_hop(int number, const route_hop &hop, const handover_hop_detail &detail, unsigned char *out,
                         std::size_t size);
long handover_encode_end(const traceroute_result &result, const handover_end &end, unsigned char *out,
                         std::size_t size);
// The whole result at once: a record per hop of pxRouteHops (numOfHops of
// them, none when it is null), without details, then the end record (file
// written, no source, no errno).
long handover_encode(const traceroute_result &result, unsigned char *out, std::size_t size);

// Write a record whole to fd. 0 or a negated errno (-EINVAL when it cannot
// be encoded).
int handover_write_hop(int fd, int number, const route_hop &hop, const handover_hop_detail &detail);
int handover_write_end(int fd, const traceroute_result &result, const handover_end &end);
int handover_write(int fd, const traceroute_result &result);

// The daemon's side: what has been taken from the bytes read so far.
struct handover_reader {
    tracert_report report;
    std::size_t used;  // bytes taken
    int32_t hops;      // hop records taken
    bool failed;       // garbled, out of order or out of bounds: nothing more is taken
    bool ended;        // the end record was taken
};

void handover_reader_reset(handover_reader *reader);
// Takes every complete record in bytes[reader->used, len); a record cut off
// at len waits for more. Returns the number of hop records taken by this call.
int handover_take(handover_reader *reader, const unsigned char *bytes, std::size_t len);
// Once nothing more can come: true when the end record came and nothing
// follows it. False leaves the report cleared.
bool handover_finish(handover_reader *reader, std::size_t len);

// Decodes exactly len bytes of a whole stream. False (report cleared) for
// anything truncated, garbled, out of bounds or followed by stray bytes.
bool handover_decode(const unsigned char *in, std::size_t len, tracert_report *report);

} // namespace diag
