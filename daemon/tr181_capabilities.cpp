/*
 * Answers a call with what the daemon can test and how much a caller may ask for. The handler has
 * the kernel probed for IPv4 and IPv6, gathers the results with the fixed limits in one struct,
 * writes that struct as a bus table and sends it. Building is kept apart from probing, so a table
 * can be made from any set of values.
 */
#include "tr181_capabilities.h"
#include "tr181_limits.h"
#include "tr181_object.h"
#include "tr181_udp_echo_arguments.h"
#include "table_writer.h"

#include "diag/unique.h"

#include <cerrno>
#include <sys/socket.h>

namespace diag {

bool tr181_family_available(int family)
{
    // The socket is neither bound nor used to send, and unique_fd closes it on return. errno is
    // consulted only when the call failed, as it means nothing after a success.
    unique_fd probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Any other refusal (descriptors exhausted, a sandbox) says nothing
    // about the family: the runs will tell.
    return probe || errno != EAFNOSUPPORT;
}

// The kernel is asked again on each call, nothing is cached. One probe per family decides all four
// of its flags, so ping, trace, echo and server selection cannot differ within a family.
tr181_capability_set tr181_capabilities_of_daemon()
{
    const bool ipv4 = tr181_family_available(AF_INET);
    const bool ipv6 = tr181_family_available(AF_INET6);
    return tr181_capability_set{
        .ipv4_ping = ipv4,
        .ipv6_ping = ipv6,
        .ipv4_trace_route = ipv4,
        .ipv6_trace_route = ipv6,
        .ipv4_udp_echo = ipv4,
        .ipv6_udp_echo = ipv6,
        .ipv4_server_selection = ipv4,
        .ipv6_server_selection = ipv6,
        .udp_echo_max_results = kTr181UdpEchoMaxResults,
        .max_repetitions = kTr181MaxNumberOfRepetitions,
        .max_data_block_size_ipv4 = kTr181MaxDataBlockSizeIPv4,
        .max_data_block_size_ipv6 = kTr181MaxDataBlockSizeIPv6,
        .max_hop_count = kTr181MaxHopCount,
        .max_tries = kTr181MaxNumberOfTries,
        .max_timeout_ms = kTr181MaxTimeoutMs,
        .max_run_ms = kTr181MaxRunMs,
        .max_running = kTr181MaxRunning,
        .max_waiting = kTr181MaxWaiting,
    };
}

// The buffer must be initialised and stays the caller's to free. Single writes are not checked,
// because table_writer keeps the first failure until status() is read at the end; after a failure
// the table may be incomplete and must not be sent. The names are the interface to the agents, so
// renaming one breaks its readers.
int tr181_capabilities_build(blob_buf *buf, const tr181_capability_set &c)
{
    table_writer t(buf);
    t.flag("IPv4PingSupported", c.ipv4_ping);
    t.flag("IPv6PingSupported", c.ipv6_ping);
    t.flag("IPv4TraceRouteSupported", c.ipv4_trace_route);
    t.flag("IPv6TraceRouteSupported", c.ipv6_trace_route);
    t.flag("IPv4UDPEchoDiagnosticsSupported", c.ipv4_udp_echo);
    t.flag("IPv6UDPEchoDiagnosticsSupported", c.ipv6_udp_echo);
    t.flag("IPv4ServerSelectionDiagnosticsSupported", c.ipv4_server_selection);
    t.flag("IPv6ServerSelectionDiagnosticsSupported", c.ipv6_server_selection);
    t.number("UDPEchoDiagnosticsMaxResults", c.udp_echo_max_results);
    t.number("X_DIAGNOSTICSD_MaxNumberOfRepetitions", c.max_repetitions);
    t.number("X_DIAGNOSTICSD_MaxDataBlockSizeIPv4", c.max_data_block_size_ipv4);
    t.number("X_DIAGNOSTICSD_MaxDataBlockSizeIPv6", c.max_data_block_size_ipv6);
    t.number("X_DIAGNOSTICSD_MaxHopCount", c.max_hop_count);
    t.number("X_DIAGNOSTICSD_MaxNumberOfTries", c.max_tries);
    t.number("X_DIAGNOSTICSD_MaxTimeout", c.max_timeout_ms);
    t.number("X_DIAGNOSTICSD_MaxRunTime", c.max_run_ms);
    t.number("X_DIAGNOSTICSD_MaxConcurrentRuns", c.max_running);
    t.number("X_DIAGNOSTICSD_MaxWaitingRuns", c.max_waiting);
    return t.status();
}

} // namespace diag

// Answered at once: nothing here waits or depends on a run.
int tr181_capabilities(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                       const char *, struct blob_attr *)
{
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) != 0)
        return UBUS_STATUS_NO_MEMORY;
    int rc = diag::tr181_capabilities_build(&buf, diag::tr181_capabilities_of_daemon());
    if (rc == UBUS_STATUS_OK)
        rc = ubus_send_reply(ctx, req, buf.head);
    // buf.head points into the buffer, so it is freed only after the send, and on the failure path
    // of the build as well.
    blob_buf_free(&buf);
    return rc;
}
