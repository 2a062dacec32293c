/*
 * Turns the outcome of a ping or trace run, or one step of its progress, into a blobmsg table.
 * Each builder writes its fields through a table_writer and returns the writer's status at the end
 * instead of checking every append. Times come in as microseconds and are rounded to milliseconds
 * where a field asks for them. The final trace table and the hop progress share add_hop_fields, so
 * a hop looks the same in both. Nothing is kept between calls; the caller owns the buffer and the
 * texts.
 */
#include "tr181_results.h"

#include "results.h"
#include "table_writer.h"

#include <algorithm>
#include <sys/socket.h>

namespace diag {

namespace {

// The vendor prefix for what the model lacks.
#define X_FIELD(name) "X_DIAGNOSTICSD_" name

// Rounds to the nearest millisecond: 1499 us gives 1, 1500 us gives 2 and 499 us gives 0. The cap
// keeps the number positive for readers that take an INT32 as signed.
uint32_t whole_ms(uint64_t us)
{
    return static_cast<uint32_t>(std::min<uint64_t>((us + 500) / 1000, INT32_MAX));
}

// Adding half the count before dividing rounds to nearest: a sum of 10 over 4 replies gives (10 +
// 2) / 4 = 3. The count must not be zero; tr181_ping_result_build checks that before it calls.
uint32_t average_us(const tr181_ping_outcome &outcome)
{
    const uint64_t n = outcome.success_count;
    return static_cast<uint32_t>(std::min<uint64_t>((outcome.sum_us + n / 2) / n, INT32_MAX));
}

const char *family_text(int family)
{
    if (family == AF_INET)
        return "IPv4";
    if (family == AF_INET6)
        return "IPv6";
    return "";
}

// "IPAddressUsed ... valid when Complete": any other end shows none.
const char *address_used(tr181_status status, const char *address)
{
    return status == tr181_status::complete ? address : "";
}

// Bounds the count to the tries array of tr181_hop, so that loops over it neither run past its end
// nor list nothing.
uint32_t tries_listed(uint32_t number_of_tries)
{
    return std::clamp<uint32_t>(number_of_tries, 1, kTr181MaxNumberOfTries);
}

// Looks only at the tries that are listed, so the address and the RTTimes of a hop agree on
// whether it answered.
bool hop_answered(const tr181_hop &hop, uint32_t number_of_tries)
{
    const uint32_t n = tries_listed(number_of_tries);
    return std::any_of(hop.tries, hop.tries + n, [](const tr181_try &t) { return t.answered; });
}

void add_run_fields(table_writer &t, uint32_t run_id, const char *host, const char *host_address, int family)
{
    t.number(X_FIELD("RunID"), run_id);
    t.text(X_FIELD("Host"), host);
    t.text(X_FIELD("HostAddress"), host_address);
    t.text(X_FIELD("ProtocolVersion"), family_text(family));
}

// A silent hop keeps its place in the list with empty texts and ErrorCode 0. For one that
// answered, Host falls back to the address when no reverse name is known.
void add_hop_fields(table_writer &t, const tr181_hop &hop, uint32_t number_of_tries)
{
    const bool answered = hop_answered(hop, number_of_tries);
    const char *address = answered && hop.address ? hop.address : "";
    t.text("Host", answered && hop.host && hop.host[0] ? hop.host : address);
    t.text("HostAddress", address);
    t.number("ErrorCode", answered ? hop.error_code : 0);
    char rttimes[4 * 11];
    tr181_rttimes_format(hop, number_of_tries, rttimes, sizeof rttimes);
    t.text("RTTimes", rttimes);
}

const char *probe_status_text(tr181_probe_status status)
{
    switch (status) {
    case tr181_probe_status::reply:
        return "Reply";
    case tr181_probe_status::no_reply:
        return "NoReply";
    case tr181_probe_status::error:
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enum.
        break;
    }
    return "Error";
}

} // namespace

const char *tr181_status_text(tr181_status status)
{
    switch (status) {
    case tr181_status::complete:
        return "Complete";
    case tr181_status::canceled:
        return "Canceled";
    case tr181_status::cannot_resolve_host_name:
        return "Error_CannotResolveHostName";
    case tr181_status::no_route_to_host:
        return "Error_NoRouteToHost";
    case tr181_status::other:
        return "Error_Other";
    case tr181_status::max_hop_count_exceeded:
        return "Error_MaxHopCountExceeded";
    case tr181_status::internal:
        break;
    }
    return "Error_Internal";
}

int tr181_ping_result_build(blob_buf *buf, const tr181_ping_outcome &outcome)
{
    table_writer t(buf);
    t.text("Status", tr181_status_text(outcome.status));
    t.text("IPAddressUsed", address_used(outcome.status, outcome.address_used));
    t.number("SuccessCount", outcome.success_count);
    t.number("FailureCount", outcome.failure_count);

    // "If there were no successful responses, this value MUST be zero."
    const bool any = outcome.success_count > 0;
    // Without a success the division in average_us would be by zero, and the minimum and maximum
    // would have no reply behind them.
    const uint32_t avg = any ? average_us(outcome) : 0;
    const uint32_t min = any ? outcome.min_us : 0;
    const uint32_t max = any ? outcome.max_us : 0;
    t.number("AverageResponseTime", whole_ms(avg));
    t.number("MinimumResponseTime", whole_ms(min));
    t.number("MaximumResponseTime", whole_ms(max));
    t.number("AverageResponseTimeDetailed", avg);
    t.number("MinimumResponseTimeDetailed", min);
    t.number("MaximumResponseTimeDetailed", max);
    add_run_fields(t, outcome.run_id, outcome.host, outcome.host_address, outcome.family);
    return t.status();
}

int tr181_rttimes_format(const tr181_hop &hop, uint32_t number_of_tries, char *out, std::size_t size)
{
    // Signed 64 bits hold any 32-bit time next to the marker for an unanswered try, so a measured
    // 0 us stays distinct from silence.
    int64_t tries_us[kTr181MaxNumberOfTries];
    const uint32_t n = tries_listed(number_of_tries);
    for (uint32_t i = 0; i < n; ++i)
        tries_us[i] = hop.tries[i].answered ? int64_t{hop.tries[i].rtt_us} : kTryUnanswered;
    return rttimes_format(std::span<const int64_t>(tries_us, n), out, size);
}

int tr181_trace_result_build(blob_buf *buf, const tr181_trace_outcome &outcome)
{
    table_writer t(buf);
    // A run that ended in an error determined no route: no time, no hops. A
    // canceled one keeps the hops it had found, and one that a node on the
    // way ended with "unreachable" lists the path up to that node.
    const bool complete = outcome.status == tr181_status::complete;
    const bool keeps_hops = complete || outcome.status == tr181_status::canceled ||
                            outcome.status == tr181_status::no_route_to_host;
    t.text("Status", tr181_status_text(outcome.status));
    t.text("IPAddressUsed", address_used(outcome.status, outcome.address_used));
    // The model's 0 means "no route": an answer under a millisecond shows as 1.
    t.number("ResponseTime", complete ? rttimes_entry_ms(outcome.response_time_us) : 0);

    void *list = t.open("RouteHops", true);
    // For an end that keeps no hops the count is 0, and RouteHops is still written as an empty
    // array.
    const std::size_t hops = keeps_hops ? std::min<std::size_t>(outcome.hops.size(), kTr181MaxHopCount) : 0;
    // The loop adds no entries when the array could not be opened, and stops at the first entry
    // that cannot be; the writer's status is what the caller gets.
    for (std::size_t i = 0; list && i < hops; ++i) {
        void *entry = t.open(nullptr, false);
        if (!entry)
            break;
        add_hop_fields(t, outcome.hops[i], outcome.number_of_tries);
        t.close(entry);
    }
    t.close(list);
    add_run_fields(t, outcome.run_id, outcome.host, outcome.host_address, outcome.family);
    return t.status();
}

int tr181_probe_progress_build(blob_buf *buf, const tr181_probe_progress &probe)
{
    table_writer t(buf);
    const bool reply = probe.status == tr181_probe_status::reply;
    t.number(X_FIELD("RunID"), probe.run_id);
    t.text(X_FIELD("Host"), probe.host);
    t.number("Repetition", probe.repetition);
    t.text("Status", probe_status_text(probe.status));
    t.text("HostAddress", probe.address);
    // The time is written only for a reply, whatever rtt_us holds otherwise.
    t.number("ResponseTimeDetailed", reply ? probe.rtt_us : 0);
    return t.status();
}

int tr181_hop_progress_build(blob_buf *buf, uint32_t run_id, const char *host, uint32_t hop_number,
                             const tr181_hop &hop, uint32_t number_of_tries)
{
    table_writer t(buf);
    t.number(X_FIELD("RunID"), run_id);
    t.text(X_FIELD("Host"), host);
    t.number("HopNumber", hop_number);
    add_hop_fields(t, hop, number_of_tries);
    return t.status();
}

} // namespace diag
