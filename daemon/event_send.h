// Sending an event without waiting for the broker's answer: the loop hears
// the answer later (or gives up on it after kEventAnswerWaitMs).
#pragma once

#include "diagnosticsd.h"

namespace diag {

constexpr int kEventAnswerWaitMs = 5000;

// 0 once the event is on its way, else the bus status of the failed send.
// A refusal that comes later is logged.
int event_send(struct ubus_context *ctx, const char *event, struct blob_attr *data);

} // namespace diag
