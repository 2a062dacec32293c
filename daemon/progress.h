// Progress notifications for the object's subscribers while a run goes on:
// one per probe of a "ping", one per final hop of a "tracert". Sent only
// while the object has subscribers, and never waiting for their answers.
#pragma once

#include "diagnosticsd.h"

#include <cstdint>

namespace diag {

#define DIAG_PING_PROBE_NOTIFICATION "ping.probe"
#define DIAG_TRACERT_HOP_NOTIFICATION "tracert.hop"

enum class probe_status { reply, no_reply, error };

struct ping_probe_progress {
    const char *host;        // the "host" argument
    int32_t sequence;        // 1-based
    probe_status status;
    const char *answerer;    // numeric address of who answered, "" if nobody
    uint32_t icmp_type;
    uint32_t icmp_code;
    uint32_t response_us;    // 0 unless status is reply
};

struct tracert_hop_progress {
    const char *host;        // the traced host
    int32_t hop_number;      // 1-based
    const char *hop_host;
    const char *hop_address;
    int32_t error_code;
    const char *rt_times;
};

// Fill an initialised buffer. 0, or UBUS_STATUS_NO_MEMORY.
int progress_ping_probe_build(struct blob_buf *buf, const ping_probe_progress &probe);
int progress_tracert_hop_build(struct blob_buf *buf, const tracert_hop_progress &hop);

// Nothing is built or sent without subscribers, nor while the broker is
// behind (progress_bus_behind): progress gives way first, so that the
// completion set and the call's answer find room. 0 or a bus status code.
int progress_ping_probe_send(struct ubus_context *ctx, struct ubus_object *obj,
                             const ping_probe_progress &probe);
int progress_tracert_hop_send(struct ubus_context *ctx, struct ubus_object *obj,
                              const tracert_hop_progress &hop);

// Any progress notification of obj by those rules: build(buf, what) fills it.
using progress_build_fn = int (*)(struct blob_buf *buf, const void *what);
int progress_send(struct ubus_context *ctx, struct ubus_object *obj, const char *type, progress_build_fn build,
                  const void *what);

// Bytes we wrote to the broker's connection that it has not read yet, as the
// kernel counts them (each small message costs about 1.3 KB of the socket's
// 208 KB): beyond this the broker is behind and progress is skipped.
constexpr int kProgressBacklogLimit = 64 * 1024;
// Whether the connection on fd holds more unread output than that. Works
// whichever bus library holds the connection; false when it cannot tell.
bool progress_bus_behind(int fd);

} // namespace diag
