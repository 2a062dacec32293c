// The agents' NSLookupDiagnostics on "diagnosticsd.tr181": HostName looked
// up NumberOfRepetitions times, one after the other, by asking the DNS
// server itself (an A and an AAAA query at once, each on a channel of its
// own, see diag/dns_query.h), never the hosts file. Each call is a run with
// an id from the object's counter; Cancel {"RunID"} and the daemon's end
// reach it through the object's run registry (tr181_runs.h). Nothing here
// waits: the DNSServer name is looked up on the daemon's resolver and the
// queries run on the loop.
#pragma once

#include "tr181_nslookup_arguments.h"

extern "C" {
#include <libubus.h>
}

namespace diag {

// At most this many runs at once: each holds two sockets and up to a
// hundred rows. A call beyond them is refused with DIAG_PING_BUSY_STATUS.
constexpr int kTr181NslookupMaxRuns = 16;

// Joins the object's run registry (Cancel and the end of all runs): once,
// at start, before the object is on the bus.
void tr181_nslookup_register();

// Runs in progress (for tests).
int tr181_nslookup_runs();

} // namespace diag

extern "C" {
// "NSLookupDiagnostics": a tr181_nslookup_request; the reply is deferred
// until the run ends and is the result set of tr181_nslookup_results.h,
// which also goes out as the event and the notification. A refused call
// answers 2 (bad argument, an interface that does not exist) or 11 (too
// many runs) and runs nothing.
int tr181_nslookup(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                   const char *method, struct blob_attr *msg);
}
