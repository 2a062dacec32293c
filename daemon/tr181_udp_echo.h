// The agents' UDPEchoDiagnostics and ServerSelectionDiagnostics on
// "diagnosticsd.tr181". Each call is a run with an id from the object's
// counter: the handler checks the input, defers its reply and hands the
// host (or hosts) to the resolver on the loop; the run takes its turn with
// every other run (turns.h) and probes on the loop, one probe out at a
// time. Its reply is the result set, which also goes out as the event and
// the notification; Cancel {"RunID"} and the daemon's end reach it through
// the object's run registry (tr181_runs.h). Nothing here waits.
//
// UDPEchoDiagnostics sends NumberOfRepetitions datagrams of DataBlockSize
// bytes to Host:Port from one connected UDP socket, InterTransmissionTime
// apart (or, when an answer takes longer, once it has come or its Timeout
// has passed), every one of them whatever the answers. A payload of at
// least the Echo Plus header (20 bytes) is an Echo Plus request: TestGenSN
// is the repetition's number, the server's fields leave as zeros and are
// read from the answer. A shorter one is a plain RFC 862 request.
#pragma once

#include "tr181_udp_echo_arguments.h"

extern "C" {
#include <libubus.h>
}

namespace diag {

// Joins both kinds of run to the object's run registry (Cancel and the end
// of all runs): once, at start, before the object is on the bus.
void tr181_udp_diagnostics_register();

// Runs of each kind in progress, from the call to the reply (for tests).
int tr181_udp_echo_runs();
int tr181_server_selection_runs();

// The registry's entries for the server selection runs (tr181_server_selection.cpp).
bool tr181_server_selection_cancel(uint32_t run_id);
void tr181_server_selection_end_all();

} // namespace diag

extern "C" {
// "UDPEchoDiagnostics": a tr181_udp_echo_request; the reply is deferred
// until the run ends. A refused call answers 2 (bad argument, an interface
// that does not exist) or 11 (no slot and the waiting list full).
int tr181_udp_echo(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                   const char *method, struct blob_attr *msg);
// "ServerSelectionDiagnostics": a tr181_server_selection_request; as above.
int tr181_server_selection(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                           const char *method, struct blob_attr *msg);
}
