// The inputs of UDPEchoDiagnostics and ServerSelectionDiagnostics on
// "diagnosticsd.tr181": their policies (names and types as `ubus -v list`
// shows them) and the checks that turn a call's message into a plain
// request. Anything refused here answers UBUS_STATUS_INVALID_ARGUMENT and
// runs nothing.
#pragma once

#include "tr181_arguments.h"
#include "tr181_limits.h"

#include "diag/probe_engine.h"

#include <cstdint>
#include <net/if.h>

extern "C" {
#include <libubox/blobmsg.h>
}

enum {
    TR181_UDP_CLIENT_HOST,
    TR181_UDP_CLIENT_PORT,
    TR181_UDP_CLIENT_INTERFACE,
    TR181_UDP_CLIENT_PROTOCOL_VERSION,
    TR181_UDP_CLIENT_NUMBER_OF_REPETITIONS,
    TR181_UDP_CLIENT_TIMEOUT,
    TR181_UDP_CLIENT_DATA_BLOCK_SIZE,
    TR181_UDP_CLIENT_DSCP,
    TR181_UDP_CLIENT_INTER_TRANSMISSION_TIME,
    TR181_UDP_CLIENT_ENABLE_INDIVIDUAL_PACKET_RESULTS,
    __TR181_UDP_CLIENT_MAX,
};

enum {
    TR181_SELECTION_HOST_LIST,
    TR181_SELECTION_PROTOCOL,
    TR181_SELECTION_PROTOCOL_VERSION,
    TR181_SELECTION_INTERFACE,
    TR181_SELECTION_NUMBER_OF_REPETITIONS,
    TR181_SELECTION_TIMEOUT,
    TR181_SELECTION_PORT,
    __TR181_SELECTION_MAX,
};

extern const struct blobmsg_policy tr181_udp_echo_client_policy[__TR181_UDP_CLIENT_MAX];
extern const struct blobmsg_policy tr181_server_selection_policy[__TR181_SELECTION_MAX];

namespace diag {

// The model's defaults (NumberOfRepetitions, DataBlockSize, DSCP,
// InterTransmissionTime: "SHOULD be"); it gives Timeout none, and makes it
// mandatory for USP agents, which always send it: a plain caller waits a
// second, as for IPPing.
constexpr uint32_t kTr181UdpEchoDefaultRepetitions = 1;
constexpr uint32_t kTr181UdpEchoDefaultTimeoutMs = 1000;
constexpr uint32_t kTr181UdpEchoDefaultDataBlockSize = 24;
constexpr uint32_t kTr181UdpEchoDefaultInterTransmissionMs = 1000;
constexpr uint32_t kTr181UdpEchoMaxInterTransmissionMs = 65535;
constexpr uint32_t kTr181MaxPort = 65535;
// UDPEchoDiagnosticsMaxResults: the IndividualPacketResult rows a run
// keeps, the first ones when it has more. A row is about 300 bytes on the
// bus: 256 keep a set under 80 KiB, and the 16 sets X_DIAGNOSTICSD_Result
// keeps under 1.3 MiB.
constexpr uint32_t kTr181UdpEchoMaxResults = 256;
// A UDP payload within one datagram: the model's 65535 does not fit.
constexpr uint32_t kTr181UdpEchoMaxDataBlockSizeIPv4 = 65535 - 20 - 8;
constexpr uint32_t kTr181UdpEchoMaxDataBlockSizeIPv6 = kUdpEchoMaxPayload;

// ServerSelectionDiagnostics: the model's list bound, and defaults for
// what it makes mandatory for USP agents but a plain caller may leave out:
// ICMP, three rounds, a second's wait for each answer. Its UDP Echo has no
// port in the model: RFC 862's port 7 unless X_DIAGNOSTICSD_Port says
// otherwise.
constexpr uint32_t kTr181MaxHostListEntries = 10;
constexpr uint32_t kTr181SelectionDefaultRepetitions = 3;
constexpr uint32_t kTr181SelectionDefaultTimeoutMs = 1000;
constexpr uint32_t kTr181SelectionDefaultPort = 7;

struct tr181_udp_echo_request {
    char host[kHostMaxLength + 1];
    char interface[IFNAMSIZ];         // "" = the routing table decides
    tr181_protocol protocol;
    uint32_t port;
    uint32_t repetitions;
    uint32_t timeout_ms;              // the wait for each answer
    uint32_t data_block_size;         // the UDP payload
    uint32_t dscp;
    uint32_t inter_transmission_ms;   // from one send to the next, at least
    bool individual_results;
};

enum class tr181_selection_protocol { icmp, udp_echo };

// "ICMP" or "UDP Echo" (with its space), as the model spells them.
const char *tr181_selection_protocol_text(tr181_selection_protocol protocol);

struct tr181_server_selection_request {
    char hosts[kTr181MaxHostListEntries][kHostMaxLength + 1]; // as listed, blanks around each cut off
    uint32_t host_count;
    char interface[IFNAMSIZ];
    tr181_protocol protocol_version;
    tr181_selection_protocol protocol;
    uint32_t port;                    // UDP Echo's
    uint32_t repetitions;             // for each host
    uint32_t timeout_ms;              // the wait for each answer
};

// Read the call's message (may be null) into *out: 0, or
// UBUS_STATUS_INVALID_ARGUMENT with *out untouched.
int tr181_udp_echo_request_take(struct blob_attr *msg, tr181_udp_echo_request *out);
int tr181_server_selection_request_take(struct blob_attr *msg, tr181_server_selection_request *out);

// HostList: 1 to kTr181MaxHostListEntries comma-separated entries, each a
// Host as IPPing takes it once the blanks around it are cut off. The
// number of entries, or -1 (out untouched) when the list is not one.
int tr181_host_list_split(const char *list, char (*out)[kHostMaxLength + 1]);

} // namespace diag
