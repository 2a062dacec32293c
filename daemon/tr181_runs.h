// The agents' runs (IPPing, TraceRoute), as the rest of the daemon sees them.
#pragma once

#include "diagnosticsd.h"

#include <cstdint>

namespace diag {

// Every run of the object has an id of its own, given in its progress
// notifications and its reply: 1, 2, ... (after 2^31 - 1, 1 again).
uint32_t tr181_take_run_id();

// Other kinds of run (NSLookupDiagnostics, ...) join Cancel and the end of
// all runs: cancel(run_id) ends that run as "Canceled" and says whether it
// was one of its own; end_all() does so for every run of its kind. At most
// kTr181MaxRunKinds such kinds.
constexpr int kTr181MaxRunKinds = 8;
struct tr181_run_kind {
    bool (*cancel)(uint32_t run_id);
    void (*end_all)();
};
void tr181_add_run_kind(const tr181_run_kind &kind);

// Keeps a copy of an ended run's result set for "X_DIAGNOSTICSD_Result"
// (the last kTr181KeptResults runs of every kind).
constexpr int kTr181KeptResults = 16;
void tr181_keep_result(uint32_t run_id, const struct blob_attr *set);

// An ended run's set goes out three ways, built once: as the deferred reply
// (then completed), the event and the notification to the object's
// subscribers; and it is kept for X_DIAGNOSTICSD_Result. Failures are logged.
void tr181_send_result(struct ubus_context *ctx, struct ubus_request_data *request, uint32_t run_id,
                       struct blob_attr *set, const char *event, const char *notification);

// Ends every run now with what it measured, as "Canceled": each is answered
// with its set, which also goes out as its event and notification.
void tr181_runs_end_all();

} // namespace diag
