/*
 * Turns the replies to one repetition's A and AAAA queries into a row, and writes rows into bus
 * messages. The combining step derives each column from both replies through a helper of its own,
 * built on a few shared predicates over the query status and the RCODE. The builders then write
 * finished rows, either as the list of a whole run or singly as progress, and hold no state
 * between calls.
 */
#include "tr181_nslookup_results.h"

#include "results.h"
#include "table_writer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace diag {

namespace {

// Joins string literals, so the argument must be a literal: "RunID" becomes
// "X_DIAGNOSTICSD_RunID".
#define X_FIELD(name) "X_DIAGNOSTICSD_" name

// True for any response, also one with an error RCODE or a malformed one; callers that need usable
// content must look at the RCODE too.
bool answered(const dns_reply &reply)
{
    return reply.status == DIAG_QUERY_ANSWERED;
}

bool has_addresses(const dns_reply &reply)
{
    return answered(reply) && reply.answer.rcode == kDnsRcodeNoError && reply.answer.address_count > 0;
}

// NXDOMAIN, or NOERROR without a record of the type (NODATA).
bool says_no_address(const dns_reply &reply)
{
    return answered(reply) &&
           (reply.answer.rcode == kDnsRcodeNxDomain ||
            (reply.answer.rcode == kDnsRcodeNoError && reply.answer.address_count == 0));
}

// The order of the tests is the precedence, and each looks at both replies before the next is
// tried. NXDOMAIN for A with SERVFAIL for AAAA gives host_name_not_resolved; SERVFAIL with a
// timeout gives other, since a response did arrive.
tr181_lookup_status status_of(const dns_reply &a, const dns_reply &aaaa)
{
    if (has_addresses(a) || has_addresses(aaaa))
        return tr181_lookup_status::success;
    if (says_no_address(a) || says_no_address(aaaa))
        return tr181_lookup_status::host_name_not_resolved;
    if (answered(a) || answered(aaaa))
        return tr181_lookup_status::other;
    if (a.status == DIAG_QUERY_UNREACHABLE || aaaa.status == DIAG_QUERY_UNREACHABLE)
        return tr181_lookup_status::dns_server_not_available;
    if (a.status == DIAG_QUERY_TIMED_OUT || aaaa.status == DIAG_QUERY_TIMED_OUT)
        return tr181_lookup_status::timeout;
    return tr181_lookup_status::other;
}

// Authoritative only when every response that gave addresses says so.
tr181_answer_type answer_type_of(const dns_reply &a, const dns_reply &aaaa)
{
    // Needed beside all_authoritative, which starts true and would otherwise report an
    // authoritative answer when no reply had addresses.
    bool any = false;
    bool all_authoritative = true;
    for (const dns_reply *reply : {&a, &aaaa}) {
        if (!has_addresses(*reply))
            continue;
        any = true;
        all_authoritative = all_authoritative && reply->answer.authoritative;
    }
    if (!any)
        return tr181_answer_type::none;
    return all_authoritative ? tr181_answer_type::authoritative : tr181_answer_type::non_authoritative;
}

// The canonical name of the response that gave addresses, else of any
// readable response; A first.
const char *name_of(const dns_reply &a, const dns_reply &aaaa)
{
    // Two passes, so that an AAAA reply with addresses gives the name even when the A reply was
    // readable but empty.
    for (const dns_reply *reply : {&a, &aaaa})
        if (has_addresses(*reply))
            return reply->answer.name;
    for (const dns_reply *reply : {&a, &aaaa})
        if (answered(*reply) && reply->answer.rcode != kDnsRcodeMalformed)
            return reply->answer.name;
    return "";
}

// The limit on addresses is shared by both replies: 4 from A leave room for 6 of 8 from AAAA. An
// address that cannot be turned into text is skipped without being counted, so no stray comma
// appears. Ten texts of 45 characters, nine commas and the terminator need 460 bytes.
void list_addresses(const dns_reply &a, const dns_reply &aaaa, char (&out)[kTr181IPAddressesSize])
{
    std::size_t length = 0;
    std::size_t listed = 0;
    out[0] = '\0';
    for (const dns_reply *reply : {&a, &aaaa}) {
        if (!has_addresses(*reply))
            continue;
        for (std::size_t i = 0; i < reply->answer.address_count && listed < kDnsMaxAddresses; ++i) {
            const dns_address &address = reply->answer.addresses[i];
            char text[kAddressTextSize];
            if (!inet_ntop(address.family, address.bytes, text, sizeof text))
                continue;
            int written = std::snprintf(out + length, sizeof out - length, "%s%s", listed ? "," : "", text);
            if (written < 0 || static_cast<std::size_t>(written) >= sizeof out - length)
                return;
            length += static_cast<std::size_t>(written);
            ++listed;
        }
    }
}

uint32_t response_time_of(const dns_reply &a, const dns_reply &aaaa)
{
    // Below zero means no response yet, which keeps a measured 0 apart from none. With 12000 us
    // for A and 9000 us for AAAA, 9000 is converted; error responses count as well.
    int64_t first = -1;
    for (const dns_reply *reply : {&a, &aaaa})
        if (answered(*reply) && (first < 0 || reply->response_us < first))
            first = reply->response_us;
    return first < 0 ? 0 : rttimes_entry_ms(first);
}

// Both builders write a row through here, so a field added or renamed changes the result set and
// the progress notification together.
void add_row_fields(table_writer &t, const tr181_lookup_result &row)
{
    t.text("Status", tr181_lookup_status_text(row.status));
    t.text("AnswerType", tr181_answer_type_text(row.answer_type));
    t.text("HostNameReturned", row.host_name_returned);
    t.text("IPAddresses", row.ip_addresses);
    t.text("DNSServerIP", row.dns_server_ip);
    t.number("ResponseTime", row.response_time_ms);
}

} // namespace

// Names too long for their column are cut to fit and stay terminated; a null server_ip gives an
// empty text.
tr181_lookup_result tr181_lookup_combine(const dns_reply &a, const dns_reply &aaaa, const char *server_ip)
{
    tr181_lookup_result row{};
    row.status = status_of(a, aaaa);
    row.answer_type = answer_type_of(a, aaaa);
    std::snprintf(row.host_name_returned, sizeof row.host_name_returned, "%s", name_of(a, aaaa));
    list_addresses(a, aaaa, row.ip_addresses);
    std::snprintf(row.dns_server_ip, sizeof row.dns_server_ip, "%s", server_ip ? server_ip : "");
    row.response_time_ms = response_time_of(a, aaaa);
    return row;
}

// There is no default case: internal, and a value outside the enum, reach the return after the
// switch.
const char *tr181_nslookup_status_text(tr181_nslookup_status status)
{
    switch (status) {
    case tr181_nslookup_status::complete:
        return "Complete";
    case tr181_nslookup_status::canceled:
        return "Canceled";
    case tr181_nslookup_status::dns_server_not_resolved:
        return "Error_DNSServerNotResolved";
    case tr181_nslookup_status::internal:
        break;
    }
    return "Error_Internal";
}

const char *tr181_lookup_status_text(tr181_lookup_status status)
{
    switch (status) {
    case tr181_lookup_status::success:
        return "Success";
    case tr181_lookup_status::dns_server_not_available:
        return "Error_DNSServerNotAvailable";
    case tr181_lookup_status::host_name_not_resolved:
        return "Error_HostNameNotResolved";
    case tr181_lookup_status::timeout:
        return "Error_Timeout";
    case tr181_lookup_status::other:
        break;
    }
    return "Error_Other";
}

const char *tr181_answer_type_text(tr181_answer_type type)
{
    switch (type) {
    case tr181_answer_type::authoritative:
        return "Authoritative";
    case tr181_answer_type::non_authoritative:
        return "NonAuthoritative";
    case tr181_answer_type::none:
        break;
    }
    return "None";
}

int tr181_nslookup_result_build(blob_buf *buf, const tr181_nslookup_outcome &outcome)
{
    table_writer t(buf);
    // Counted ahead of the writing because SuccessCount goes out before the list. Only success
    // rows add 1, so a run that ended without rows reports 0.
    uint32_t successes = 0;
    for (const tr181_lookup_result &row : outcome.results)
        successes += row.status == tr181_lookup_status::success;
    t.text("Status", tr181_nslookup_status_text(outcome.status));
    t.number("SuccessCount", successes);
    void *list = t.open("Result", true);
    // A list or entry that could not be opened ends the rows; the caller learns of a failure from
    // the writer's status at the end.
    for (std::size_t i = 0; list && i < outcome.results.size(); ++i) {
        void *entry = t.open(nullptr, false);
        if (!entry)
            break;
        add_row_fields(t, outcome.results[i]);
        t.close(entry);
    }
    t.close(list);
    t.number(X_FIELD("RunID"), outcome.run_id);
    t.text(X_FIELD("HostName"), outcome.host_name);
    t.text(X_FIELD("DNSServer"), outcome.dns_server);
    return t.status();
}

// The row's fields lie at the top level here, beside the run's id, so "Status" is that of this one
// lookup and not of the run as in the result set.
int tr181_lookup_progress_build(blob_buf *buf, uint32_t run_id, const char *host_name, uint32_t repetition,
                                const tr181_lookup_result &result)
{
    table_writer t(buf);
    t.number(X_FIELD("RunID"), run_id);
    t.text(X_FIELD("HostName"), host_name);
    t.number("Repetition", repetition);
    add_row_fields(t, result);
    return t.status();
}

} // namespace diag
