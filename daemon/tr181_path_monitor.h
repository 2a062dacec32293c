// "X_DIAGNOSTICSD_PathMonitor" on "diagnosticsd.tr181": a live path
// monitor, what mtr shows. Every cycle probes each hop of the path once,
// all probes in flight together (diag/path_engine.h); after each cycle a
// notification carries the table so far, per hop: who answered, sent,
// received, loss, and the last, best, average and worst times with their
// standard deviation and jitter. The deferred reply is the final table and
// its Status; Cancel ends the run early with what it measured.
#pragma once

#include "tr181_arguments.h"
#include "tr181_results.h"

#include <cstdint>
#include <net/if.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubus.h>
}

#define DIAG_TR181_PATH_MONITOR_METHOD "X_DIAGNOSTICSD_PathMonitor"
#define DIAG_TR181_PATH_MONITOR_EVENT "diagnosticsd.tr181.X_DIAGNOSTICSD_PathMonitor"
#define DIAG_TR181_PATH_MONITOR_NOTIFICATION "X_DIAGNOSTICSD_PathMonitor"
#define DIAG_TR181_PATH_CYCLE_NOTIFICATION "X_DIAGNOSTICSD_PathMonitor.cycle"

enum {
    TR181_PATH_HOST,
    TR181_PATH_INTERFACE,
    TR181_PATH_PROTOCOL_VERSION,
    TR181_PATH_DSCP,
    TR181_PATH_MAX_HOP_COUNT,
    TR181_PATH_DATA_BLOCK_SIZE,
    TR181_PATH_CYCLES,
    TR181_PATH_INTERVAL,
    TR181_PATH_TIMEOUT,
    TR181_PATH_PROTOCOL,
    __TR181_PATH_MAX,
};

extern const struct blobmsg_policy tr181_path_policy[__TR181_PATH_MAX];

namespace diag {

constexpr uint32_t kPathDefaultMaxHopCount = 30;
constexpr uint32_t kPathDefaultDataBlockSize = 56;
constexpr uint32_t kPathDefaultCycles = 10;
constexpr uint32_t kPathMaxCyclesAsked = 1000;
constexpr uint32_t kPathDefaultIntervalMs = 1000;
// Below a tenth of a second a cycle's probes would bunch up against the
// send budget, and routers' ICMP rate limits would show as loss.
constexpr uint32_t kPathMinIntervalMs = 100;
// The longest pause that still makes a monitor: a minute.
constexpr uint32_t kPathMaxIntervalMs = 60 * 1000;
constexpr uint32_t kPathDefaultTimeoutMs = 3000;

enum class path_protocol { icmp, udp };

struct tr181_path_request {
    char host[kHostMaxLength + 1];
    char interface[IFNAMSIZ];
    tr181_protocol protocol_version;
    uint32_t dscp;
    uint32_t max_hop_count;
    uint32_t data_block_size; // bytes after the ICMP header; UDP: the payload
    uint32_t cycles;
    uint32_t interval_ms;
    uint32_t timeout_ms;
    path_protocol protocol;
};

// Reads the call's message (may be null): 0, or UBUS_STATUS_INVALID_ARGUMENT
// with *out untouched. A value of the wrong type is refused like one out of
// range.
int tr181_path_request_take(struct blob_attr *msg, tr181_path_request *out);

// Joins the object's Cancel and the end of all runs; main() calls it once
// before the loop runs.
void tr181_path_monitor_register();

// Ends every path monitor now as "Canceled", each answered with its table.
void tr181_path_monitors_end_all();

} // namespace diag

extern "C" int tr181_path_monitor(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                                  const char *method, struct blob_attr *msg);
