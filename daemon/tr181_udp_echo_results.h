// The result sets of UDPEchoDiagnostics and ServerSelectionDiagnostics on
// "diagnosticsd.tr181", in the shape of the model's USP commands, with a
// few fields of ours under the vendor prefix X_DIAGNOSTICSD_; and the
// progress notifications their runs send as they go. Every time is in
// microseconds, as the model has it for these two tests.
#pragma once

#include "tr181_results.h"
#include "tr181_udp_echo_arguments.h"

#include <cstdint>
#include <span>

extern "C" {
#include <libubox/blobmsg.h>
}

#define DIAG_TR181_UDP_ECHO_EVENT "diagnosticsd.tr181.UDPEchoDiagnostics"
#define DIAG_TR181_UDP_ECHO_NOTIFICATION "UDPEchoDiagnostics"
#define DIAG_TR181_UDP_ECHO_PACKET_NOTIFICATION "UDPEchoDiagnostics.packet"
#define DIAG_TR181_SELECTION_EVENT "diagnosticsd.tr181.ServerSelectionDiagnostics"
#define DIAG_TR181_SELECTION_NOTIFICATION "ServerSelectionDiagnostics"
#define DIAG_TR181_SELECTION_PROBE_NOTIFICATION "ServerSelectionDiagnostics.probe"

namespace diag {

// ---- UDPEchoDiagnostics ----------------------------------------------------

// One repetition: IndividualPacketResult's row.
struct tr181_udp_echo_row {
    bool success;                     // the echo came back by its deadline
    int64_t send_time_us;             // wall clock, µs since 1970
    int64_t receive_time_us;          // the same clock; success only
    uint32_t response_time_us;        // success only
    uint32_t test_gen_sn;             // the probe's number, 1..NumberOfRepetitions
    // The server's Echo Plus fields of the answer; 0 unless success, and 0
    // from a plain RFC 862 server, which returns the zeros the probe carried.
    uint32_t test_resp_sn;
    uint32_t test_resp_rcv_timestamp;
    uint32_t test_resp_reply_timestamp;
    uint32_t test_resp_reply_failure_count;
};

// The row of probe `number` sent at sent_us (wall clock): answered when
// answer is not null (the datagram as it came back, its round trip rtt_us),
// its Echo Plus fields read when echo_plus.
tr181_udp_echo_row tr181_udp_echo_row_of(uint32_t number, int64_t sent_us, const std::span<const uint8_t> *answer,
                                         int64_t rtt_us, bool echo_plus);

struct tr181_udp_echo_outcome {
    tr181_status status;
    uint32_t run_id;
    const char *host;
    const char *host_address;   // what Host resolved to; "" when it did not
    int family;                 // of the probes; 0 when none was sent
    const char *address_used;
    uint32_t success_count;
    uint32_t failure_count;
    uint64_t sum_us;            // over the successful repetitions
    uint32_t min_us;
    uint32_t max_us;
    std::span<const tr181_udp_echo_row> rows; // IndividualPacketResult: empty unless asked for
};

// Fill an initialised buffer. 0, or UBUS_STATUS_NO_MEMORY.
int tr181_udp_echo_result_build(struct blob_buf *buf, const tr181_udp_echo_outcome &outcome);

// "UDPEchoDiagnostics.packet", once per repetition as it ends: the row's
// fields, with X_DIAGNOSTICSD_RunID, X_DIAGNOSTICSD_Host (the Host argument:
// what a caller knows its run by until the first of these gives it the id)
// and Repetition.
int tr181_udp_echo_packet_build(struct blob_buf *buf, uint32_t run_id, const char *host, uint32_t repetition,
                                const tr181_udp_echo_row &row);

// ---- ServerSelectionDiagnostics --------------------------------------------

struct tr181_selection_host {
    const char *host;           // as HostList gave it
    const char *host_address;   // "" when it did not resolve
    bool resolved;
    const char *address_used;   // where its probes left from
    uint32_t success_count;
    uint32_t failure_count;
    uint64_t sum_us;
    uint32_t min_us;
    uint32_t max_us;
};

// The host with the smallest average over its answered probes (the first
// in the list of equals), or -1 when none answered: a silent or unresolved
// host never wins.
int tr181_fastest_host(std::span<const tr181_selection_host> hosts);

struct tr181_server_selection_outcome {
    tr181_status status;
    uint32_t run_id;
    tr181_selection_protocol protocol;
    std::span<const tr181_selection_host> hosts; // in HostList's order
};

int tr181_server_selection_result_build(struct blob_buf *buf, const tr181_server_selection_outcome &outcome);

// "ServerSelectionDiagnostics.probe", once per probe as it ends.
struct tr181_selection_probe {
    uint32_t run_id;
    const char *host;
    const char *host_address;
    uint32_t repetition;        // the round, from 1
    tr181_probe_status status;
    uint32_t response_time_us;  // 0 unless a reply
};

int tr181_selection_probe_build(struct blob_buf *buf, const tr181_selection_probe &probe);

} // namespace diag
