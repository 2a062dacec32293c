/*
 * Packs what the UDP echo and server selection runs measured into blob buffers. For an echo run,
 * one probe's outcome becomes a row, and the same row fields go into the notification for that
 * packet and into the list of the final result. For a selection run, the hosts are compared by
 * their sums and counts, and the winner's times stand above the list of all hosts. Nothing is kept
 * between calls: buffers, strings and spans belong to the caller, and a buffer must be initialised
 * before it is filled here.
 */
#include "tr181_udp_echo_results.h"

#include "table_writer.h"
#include "tr181_udp_echo_config.h"
#include "udp_echo_plus.h"

#include <algorithm>
#include <sys/socket.h>

namespace diag {

namespace {

// Joins two string literals at compile time, so the argument must be a literal itself:
// X_FIELD("RunID") is "X_DIAGNOSTICSD_RunID".
#define X_FIELD(name) "X_DIAGNOSTICSD_" name

uint32_t average_of(uint64_t sum_us, uint32_t n)
{
    // Adding n / 2 rounds to the nearest: 10 µs over 4 answers is (10 + 2) / 4 = 3. No answers
    // give 0 instead of a division by zero, and the cap is applied before the value is narrowed to
    // 32 bits.
    return n ? static_cast<uint32_t>(std::min<uint64_t>((sum_us + n / 2) / n, INT32_MAX)) : 0;
}

const char *family_text(int family)
{
    if (family == AF_INET)
        return "IPv4";
    if (family == AF_INET6)
        return "IPv6";
    // Also the answer for family 0, when no probe was sent.
    return "";
}

// The Echo Plus fields use all 32 bits (the stamps wrap every 71.6
// minutes): they go out as 64-bit numbers, which every reader takes as
// they are, where a 32-bit one above 2^31 would read as negative.
class wide_fields {
public:
    // Writes to the same buffer as the table_writer beside it, so its fields land in whichever
    // table is open at that moment.
    explicit wide_fields(blob_buf *buf) : buf_(buf) {}
    void number(const char *name, uint32_t value)
    {
        // One failure is remembered for good, even if later fields fit. The table_writer does not
        // learn of it, which is why status() has to be asked separately.
        if (blobmsg_add_u64(buf_, name, value) != 0)
            failed_ = true;
    }
    int status() const { return failed_ ? UBUS_STATUS_NO_MEMORY : UBUS_STATUS_OK; }

private:
    blob_buf *buf_;
    bool failed_ = false;
};

void add_date_time(table_writer &t, const char *name, bool known, int64_t us)
{
    char text[40];
    tr181_date_time_format(known, us, text, sizeof text);
    t.text(name, text);
}

// Needs t to be writing to buf. The result covers only the fields written through wide_fields; for
// the others the caller must still ask t.status().
int add_row_fields(blob_buf *buf, table_writer &t, const tr181_udp_echo_row &row)
{
    t.flag("PacketSuccess", row.success);
    add_date_time(t, "PacketSendTime", true, row.send_time_us);
    // TR-106's Unknown Time for an answer that never came.
    add_date_time(t, "PacketReceiveTime", row.success, row.receive_time_us);
    wide_fields w(buf);
    w.number("TestGenSN", row.test_gen_sn);
    w.number("TestRespSN", row.success ? row.test_resp_sn : 0);
    w.number("TestRespRcvTimeStamp", row.success ? row.test_resp_rcv_timestamp : 0);
    w.number("TestRespReplyTimeStamp", row.success ? row.test_resp_reply_timestamp : 0);
    w.number("TestRespReplyFailureCount", row.success ? row.test_resp_reply_failure_count : 0);
    t.number(X_FIELD("ResponseTime"), row.success ? row.response_time_us : 0);
    return w.status();
}

const char *probe_status_text(tr181_probe_status status)
{
    // A value outside the enum leaves the switch as well and reads as "Error".
    switch (status) {
    case tr181_probe_status::reply:
        return "Reply";
    case tr181_probe_status::no_reply:
        return "NoReply";
    case tr181_probe_status::error:
        break;
    }
    return "Error";
}

// The model: "If there were no successful responses, this value MUST be zero."
void add_times(table_writer &t, uint32_t success, uint64_t sum_us, uint32_t min_us, uint32_t max_us)
{
    // With no success the minimum and maximum passed in are ignored, so whatever they started from
    // does not show.
    t.number("AverageResponseTime", average_of(sum_us, success));
    t.number("MinimumResponseTime", success ? min_us : 0);
    t.number("MaximumResponseTime", success ? max_us : 0);
}

} // namespace

tr181_udp_echo_row tr181_udp_echo_row_of(uint32_t number, int64_t sent_us, const std::span<const uint8_t> *answer,
                                         int64_t rtt_us, bool echo_plus)
{
    tr181_udp_echo_row row{};
    row.test_gen_sn = number;
    row.send_time_us = sent_us;
    // The row was zeroed above, so an unanswered probe leaves with success false and its number
    // and send time alone.
    if (!answer)
        return row;
    row.success = true;
    // A negative round trip counts as 0, and a very long one stops at INT32_MAX.
    row.response_time_us = static_cast<uint32_t>(std::clamp<int64_t>(rtt_us, 0, INT32_MAX));
    // Taken from the clamped value, so that the row's three times agree: sent at 1000000 with a
    // response time of 250 gives 1000250.
    row.receive_time_us = sent_us + row.response_time_us;
    echo_plus_header header{};
    // An answer whose header cannot be read is still a success; its Echo Plus fields just stay 0.
    if (echo_plus && echo_plus_read(*answer, &header)) {
        row.test_resp_sn = header.test_resp_sn;
        row.test_resp_rcv_timestamp = header.test_resp_recv_timestamp;
        row.test_resp_reply_timestamp = header.test_resp_reply_timestamp;
        row.test_resp_reply_failure_count = header.test_resp_reply_failure_count;
    }
    return row;
}

int tr181_udp_echo_result_build(blob_buf *buf, const tr181_udp_echo_outcome &o)
{
    table_writer t(buf);
    t.text("Status", tr181_status_text(o.status));
    // The address is given only for a completed run; with another status, or none known, it is an
    // empty text.
    t.text("IPAddressUsed", o.status == tr181_status::complete && o.address_used ? o.address_used : "");
    t.number("SuccessCount", o.success_count);
    t.number("FailureCount", o.failure_count);
    add_times(t, o.success_count, o.sum_us, o.min_us, o.max_us);
    void *list = t.open("IndividualPacketResult", true);
    int rc = UBUS_STATUS_OK;
    // Stops at the first row that does not fit. The entry being filled is still closed before the
    // loop ends, so that the tables stay nested as they were opened.
    for (std::size_t i = 0; list && rc == UBUS_STATUS_OK && i < o.rows.size(); ++i) {
        void *entry = t.open(nullptr, false);
        if (!entry)
            break;
        rc = add_row_fields(buf, t, o.rows[i]);
        t.close(entry);
    }
    t.close(list);
    t.number(X_FIELD("RunID"), o.run_id);
    t.text(X_FIELD("Host"), o.host);
    t.text(X_FIELD("HostAddress"), o.host_address);
    t.text(X_FIELD("ProtocolVersion"), family_text(o.family));
    // The rows' own failure comes first, as t.status() knows nothing of it.
    return rc != UBUS_STATUS_OK ? rc : t.status();
}

int tr181_udp_echo_packet_build(blob_buf *buf, uint32_t run_id, const char *host, uint32_t repetition,
                                const tr181_udp_echo_row &row)
{
    table_writer t(buf);
    t.number(X_FIELD("RunID"), run_id);
    t.text(X_FIELD("Host"), host);
    t.number("Repetition", repetition);
    // Here the row's fields stand at the top level beside the run's, not inside a list entry.
    int rc = add_row_fields(buf, t, row);
    return rc != UBUS_STATUS_OK ? rc : t.status();
}

int tr181_fastest_host(std::span<const tr181_selection_host> hosts)
{
    int best = -1;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const tr181_selection_host &h = hosts[i];
        // Hosts without answers must be skipped before the comparison: with a sum and count of 0
        // as the best, both products below would be 0 and no later host could replace it.
        if (!h.resolved || h.success_count == 0)
            continue;
        // sum/n below the best's, compared without rounding.
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const tr181_selection_host &b = hosts[static_cast<std::size_t>(best)];
        // Multiplying crosswise compares the exact averages: 401 µs over 4 beats 301 µs over 3, as
        // 1203 < 1204, though both round to 100. Being strict, it leaves the earlier host in place
        // when two are equal.
        if (h.sum_us * b.success_count < b.sum_us * h.success_count)
            best = static_cast<int>(i);
    }
    return best;
}

int tr181_server_selection_result_build(blob_buf *buf, const tr181_server_selection_outcome &o)
{
    table_writer t(buf);
    const int fastest = tr181_fastest_host(o.hosts);
    // Points into the caller's span, or is null when no host answered; the fields below then
    // become empty texts and zeros.
    const tr181_selection_host *f = fastest >= 0 ? &o.hosts[static_cast<std::size_t>(fastest)] : nullptr;
    t.text("Status", tr181_status_text(o.status));
    t.text("FastestHost", f ? f->host : "");
    if (f)
        add_times(t, f->success_count, f->sum_us, f->min_us, f->max_us);
    else
        add_times(t, 0, 0, 0, 0);
    // The winner's address also needs a completed run, while FastestHost and its times are given
    // whatever the status.
    t.text("IPAddressUsed", f && o.status == tr181_status::complete && f->address_used ? f->address_used : "");
    t.number(X_FIELD("RunID"), o.run_id);
    t.text(X_FIELD("Protocol"), tr181_selection_protocol_text(o.protocol));
    void *list = t.open(X_FIELD("Hosts"), true);
    for (std::size_t i = 0; list && i < o.hosts.size(); ++i) {
        const tr181_selection_host &h = o.hosts[i];
        void *entry = t.open(nullptr, false);
        if (!entry)
            break;
        t.text("Host", h.host);
        t.text("HostAddress", h.host_address);
        // Tells only whether the name resolved. A host that resolved but answered nothing has the
        // completed status too, and shows its silence in the counts.
        t.text("Status", tr181_status_text(h.resolved ? tr181_status::complete
                                                      : tr181_status::cannot_resolve_host_name));
        t.number("SuccessCount", h.success_count);
        t.number("FailureCount", h.failure_count);
        add_times(t, h.success_count, h.sum_us, h.min_us, h.max_us);
        t.close(entry);
    }
    t.close(list);
    return t.status();
}

int tr181_selection_probe_build(blob_buf *buf, const tr181_selection_probe &p)
{
    table_writer t(buf);
    t.number(X_FIELD("RunID"), p.run_id);
    t.text("Host", p.host);
    t.text("HostAddress", p.host_address);
    t.number("Repetition", p.repetition);
    t.text("Status", probe_status_text(p.status));
    // Whatever time the probe carries, one that got no reply is sent with 0.
    t.number("ResponseTime", p.status == tr181_probe_status::reply ? p.response_time_us : 0);
    return t.status();
}

} // namespace diag
