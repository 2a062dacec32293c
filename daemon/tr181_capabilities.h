// "Capabilities" of "diagnosticsd.tr181": the model's booleans for what the
// daemon can test, and our limits under the vendor prefix, so an agent
// learns what a call may ask for before it makes one.
#pragma once

#include <cstdint>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace diag {

struct tr181_capability_set {
    bool ipv4_ping;
    bool ipv6_ping;
    bool ipv4_trace_route;
    bool ipv6_trace_route;
    bool ipv4_udp_echo;
    bool ipv6_udp_echo;
    bool ipv4_server_selection;
    bool ipv6_server_selection;
    uint32_t udp_echo_max_results; // UDPEchoDiagnosticsMaxResults
    uint32_t max_repetitions;
    uint32_t max_data_block_size_ipv4; // also for ProtocolVersion "Any"
    uint32_t max_data_block_size_ipv6;
    uint32_t max_hop_count;
    uint32_t max_tries;
    uint32_t max_timeout_ms;
    uint32_t max_run_ms;
    uint32_t max_running;
    uint32_t max_waiting;
};

// Whether this kernel has the family at all: one without IPv6 (built
// without it, or booted with ipv6.disable=1) refuses its sockets with
// EAFNOSUPPORT.
bool tr181_family_available(int family);

// The limits of tr181_limits.h, and each family as the kernel has it.
tr181_capability_set tr181_capabilities_of_daemon();

// Fill an initialised buffer. 0, or UBUS_STATUS_NO_MEMORY.
int tr181_capabilities_build(struct blob_buf *buf, const tr181_capability_set &capabilities);

} // namespace diag
