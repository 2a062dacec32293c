// The header of a UDP Echo Plus packet (TR-143 Appendix A.1), in one place
// so that its layout can be corrected without touching anything else.
//
// The layout is an assumption: TR-143's own text was not at hand. It is the
// one Echo Plus deployments commonly use: the first 20 bytes of the UDP
// payload are five unsigned 32-bit fields in network byte order, in this
// order. The client fills TestGenSN and zeroes the rest; the server keeps
// TestGenSN and every byte after the header, and fills the other four.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace diag {

constexpr std::size_t kEchoPlusHeaderSize = 20;
// TestGenSN opens the header; the server's four fields follow it: the span
// a client leaves to the server and does not compare in the answer.
constexpr std::size_t kEchoPlusGenSnSize = 4;
constexpr std::size_t kEchoPlusServerFieldsAt = kEchoPlusGenSnSize;
constexpr std::size_t kEchoPlusServerFieldsSize = kEchoPlusHeaderSize - kEchoPlusServerFieldsAt;

struct echo_plus_header {
    uint32_t test_gen_sn;                   // the client's sequence number, echoed unchanged
    uint32_t test_resp_sn;                  // the server's count of Echo Plus answers, from 1
    uint32_t test_resp_recv_timestamp;      // µs of the server's clock when the request arrived
    uint32_t test_resp_reply_timestamp;     // µs of the same clock when the answer left
    uint32_t test_resp_reply_failure_count; // valid requests the server could not answer
};

// False, *out untouched, for a payload shorter than the header: such a
// datagram is answered as plain echo (RFC 862).
bool echo_plus_read(std::span<const uint8_t> payload, echo_plus_header *out);

// Writes the header over the payload's first kEchoPlusHeaderSize bytes and
// leaves the rest alone; false, nothing written, when the payload is short.
bool echo_plus_write(std::span<uint8_t> payload, const echo_plus_header &header);

// A time as the 32-bit fields carry it: microseconds of the wall clock,
// modulo 2^32 (the count wraps every 71.6 minutes; a client takes only the
// difference of the two stamps, which wraps with them).
uint32_t echo_plus_timestamp(int64_t realtime_us);

} // namespace diag
