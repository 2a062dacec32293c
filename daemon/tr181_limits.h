// The limits of the agents' object "diagnosticsd.tr181": what its argument
// checks enforce and what "Capabilities" reports, from one place so the two
// can never disagree.
#pragma once

#include "ping_runs.h"

#include "diag/echo.h"

#include <cstdint>

namespace diag {

// The model's own ranges.
constexpr uint32_t kTr181MaxDscp = 63;
constexpr uint32_t kTr181MaxNumberOfTries = 3;
constexpr uint32_t kTr181MaxHopCount = 64;

// The model allows DataBlockSize up to 65535, but no echo (or trace probe)
// carries more than one datagram holds after the IP and ICMP/UDP headers. A
// request for "Any" is held to the IPv4 bound: the family is known only
// once the host has resolved, and by then the caller has its answer.
constexpr uint32_t kTr181MaxDataBlockSizeIPv4 = echo4_max_payload;
constexpr uint32_t kTr181MaxDataBlockSizeIPv6 = echo6_max_payload;

// Ours: the model gives no upper bounds. A minute is longer than any reply
// still worth waiting for; a thousand repetitions are more than any
// measurement a router page or an agent asks for.
constexpr uint32_t kTr181MaxTimeoutMs = 60 * 1000;
constexpr uint32_t kTr181MaxNumberOfRepetitions = 1000;

// No run may hold a slot longer than this even when nothing answers: a
// ping's NumberOfRepetitions × Timeout, a trace's MaxHopCount ×
// NumberOfTries × Timeout. Twenty minutes lets every trace with the
// model's default Timeout and tries through, up to 64 hops.
constexpr uint32_t kTr181MaxRunMs = 20 * 60 * 1000;

// Runs that probe at once, and calls that may wait for a slot beyond them;
// a call beyond both is refused with DIAG_PING_BUSY_STATUS.
constexpr uint32_t kTr181MaxRunning = DIAG_PING_MAX_RUNNING;
constexpr uint32_t kTr181MaxWaiting = DIAG_PING_MAX_WAITING;

} // namespace diag
