// The path monitor's tables on the bus: the notification after each cycle
// and the result set (reply, event and notification alike). Times are µs,
// Loss a percentage of the probes whose wait is over.
#pragma once

#include "path_hops.h"
#include "tr181_results.h"

#include <cstdint>
#include <span>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace diag {

struct path_outcome {
    tr181_status status;
    uint32_t run_id;
    const char *host;         // the Host argument
    const char *host_address; // what it resolved to; "" when it did not
    int family;               // of the probes; 0 when none was sent
    const char *address_used; // where they left from
    const char *protocol;     // "ICMP" or "UDP"
    uint32_t cycles;          // cycles over
    std::span<const path_hop> hops; // hop 1 first, up to the end of the path
};

// "X_DIAGNOSTICSD_PathMonitor.cycle": the run, its Host argument (by which a
// caller tells its run before the reply), the cycle and the table.
int path_cycle_build(struct blob_buf *buf, uint32_t run_id, const char *host, uint32_t cycle,
                     std::span<const path_hop> hops);
int path_result_build(struct blob_buf *buf, const path_outcome &outcome);

} // namespace diag
