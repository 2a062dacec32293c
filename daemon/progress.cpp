#include "progress.h"

#include <sys/ioctl.h>
#include <time.h>

namespace diag {

namespace {

// Skipped notifications are told in one line per stretch of skipping, and
// no more than one line per kSkipReportMs: a broker that keeps falling
// behind must not fill the log instead.
constexpr int64_t kSkipReportMs = 10 * 1000;
int skipped;
int64_t last_report_ms = -kSkipReportMs;

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void report_skipped()
{
    int64_t now = monotonic_ms();
    if (skipped == 0 || now - last_report_ms < kSkipReportMs)
        return;
    diag_log(LOG_WARNING, "libdiagnostics{%s, %d}:%d progress notifications skipped: the bus was behind\n",
             skipped);
    skipped = 0;
    last_report_ms = now;
}

const char *status_word(probe_status status)
{
    switch (status) {
    case probe_status::reply:
        return "Reply";
    case probe_status::no_reply:
        return "NoReply";
    case probe_status::error:
        break;
    }
    return "Error";
}

// Folds one blobmsg result into a flag that is raised but never lowered, so a builder can add its
// fields in a row and test once at the end. A later success does not hide an earlier failure.
int added(int rc, bool &failed)
{
    if (rc != 0)
        failed = true;
    return rc;
}

// The notification is handed to the broker and not waited for: a
// subscriber that does not read cannot hold the loop. While the broker is
// behind nothing is written at all: the platform's library keeps its socket
// blocking (ULOOP_BLOCKING), so a write it cannot take would wait there,
// and the bundled one would queue it ahead of the completion and the answer.
} // namespace

int progress_send(ubus_context *ctx, ubus_object *obj, const char *type, progress_build_fn build, const void *what)
{
    if (!ctx || !obj || !obj->has_subscribers)
        return UBUS_STATUS_OK;
    if (progress_bus_behind(ctx->sock.fd)) {
        skipped++;
        return UBUS_STATUS_OK;
    }
    report_skipped();
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) != 0)
        return UBUS_STATUS_NO_MEMORY;
    int rc = build(&buf, what);
    if (rc == UBUS_STATUS_OK)
        rc = ubus_notify(ctx, obj, type, buf.head, -1);
    if (rc != UBUS_STATUS_OK)
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:notification %s not sent: %s\n", type, ubus_strerror(rc));
    blob_buf_free(&buf);
    return rc;
}

namespace {

// The cast holds only because progress_ping_probe_send pairs this adapter with a
// ping_probe_progress; build_hop depends on the same pairing.
int build_probe(blob_buf *buf, const void *what)
{
    return progress_ping_probe_build(buf, *static_cast<const ping_probe_progress *>(what));
}

int build_hop(blob_buf *buf, const void *what)
{
    return progress_tracert_hop_build(buf, *static_cast<const tracert_hop_progress *>(what));
}

} // namespace

int progress_ping_probe_build(blob_buf *buf, const ping_probe_progress &probe)
{
    bool failed = false;
    added(blobmsg_add_string(buf, "Host", probe.host ? probe.host : ""), failed);
    added(blobmsg_add_u32(buf, "Sequence", static_cast<uint32_t>(probe.sequence)), failed);
    added(blobmsg_add_string(buf, "Status", status_word(probe.status)), failed);
    added(blobmsg_add_string(buf, "HostAddress", probe.answerer ? probe.answerer : ""), failed);
    added(blobmsg_add_u32(buf, "ICMPType", probe.icmp_type), failed);
    added(blobmsg_add_u32(buf, "ICMPCode", probe.icmp_code), failed);
    // A time left in the struct by a probe without a reply is not passed on: no_reply with 1500
    // goes out as 0.
    added(blobmsg_add_u32(buf, "ResponseTimeDetailed",
                          probe.status == probe_status::reply ? probe.response_us : 0),
          failed);
    return failed ? UBUS_STATUS_NO_MEMORY : UBUS_STATUS_OK;
}

int progress_tracert_hop_build(blob_buf *buf, const tracert_hop_progress &hop)
{
    bool failed = false;
    added(blobmsg_add_string(buf, "Host", hop.host ? hop.host : ""), failed);
    added(blobmsg_add_u32(buf, "HopNumber", static_cast<uint32_t>(hop.hop_number)), failed);
    added(blobmsg_add_string(buf, "HopHost", hop.hop_host ? hop.hop_host : ""), failed);
    added(blobmsg_add_string(buf, "HopHostAddress", hop.hop_address ? hop.hop_address : ""), failed);
    added(blobmsg_add_u32(buf, "ErrorCode", static_cast<uint32_t>(hop.error_code)), failed);
    added(blobmsg_add_string(buf, "RTTimes", hop.rt_times ? hop.rt_times : ""), failed);
    return failed ? UBUS_STATUS_NO_MEMORY : UBUS_STATUS_OK;
}

bool progress_bus_behind(int fd)
{
    int unread = 0;
    // SIOCOUTQ of <linux/sockios.h> is TIOCOUTQ; musl's headers name only
    // the latter. On a unix socket it counts what the peer has not read.
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &unread) != 0)
        return false;
    return unread > kProgressBacklogLimit;
}

int progress_ping_probe_send(ubus_context *ctx, ubus_object *obj, const ping_probe_progress &probe)
{
    return progress_send(ctx, obj, DIAG_PING_PROBE_NOTIFICATION, build_probe, &probe);
}

int progress_tracert_hop_send(ubus_context *ctx, ubus_object *obj, const tracert_hop_progress &hop)
{
    return progress_send(ctx, obj, DIAG_TRACERT_HOP_NOTIFICATION, build_hop, &hop);
}

} // namespace diag
