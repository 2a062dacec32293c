// The result set of "NSLookupDiagnostics" in the shape of the model's USP
// command: Status, SuccessCount and Result[] (one row per repetition), plus
// fields of ours under X_DIAGNOSTICSD_. The reply, the event and the
// notification are the same table; each repetition's row also goes out as
// a progress notification once it is known.
#pragma once

#include "diag/address_text.h"
#include "diag/dns_answer.h"
#include "diag/dns_query.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
#include <libubox/blobmsg.h>
}

#define DIAG_TR181_NSLOOKUP_EVENT "diagnosticsd.tr181.NSLookupDiagnostics"
#define DIAG_TR181_NSLOOKUP_NOTIFICATION "NSLookupDiagnostics"
#define DIAG_TR181_NSLOOKUP_RESULT_NOTIFICATION "NSLookupDiagnostics.result"

namespace diag {

// The run's Status. Every repetition that ran makes the run Complete, even
// when none found the name: each row says how its lookup ended and
// SuccessCount says how many succeeded (the model's USP command keeps the
// failures in the rows; its CWMP object would show Error_Other when
// SuccessCount is 0).
enum class tr181_nslookup_status {
    complete,
    canceled,
    dns_server_not_resolved, // DNSServer is a name that did not resolve: no row
    internal,                // no channel could be opened: no row
};

// One row's Status.
enum class tr181_lookup_status {
    success,                  // addresses of the name came back
    dns_server_not_available, // port or host unreachable, no route: nothing could be asked
    host_name_not_resolved,   // NXDOMAIN, or no address of either family
    timeout,                  // no response within Timeout
    other,                    // SERVFAIL, REFUSED, another RCODE, a malformed response, nothing sent
};

enum class tr181_answer_type { none, authoritative, non_authoritative };

// A list of at most 10 addresses of at most 45 characters, commas between.
inline constexpr std::size_t kTr181IPAddressesSize = kDnsMaxAddresses * kAddressTextSize;

struct tr181_lookup_result {
    tr181_lookup_status status;
    tr181_answer_type answer_type;
    char host_name_returned[kDnsNameSize]; // "" without a response
    char ip_addresses[kTr181IPAddressesSize];
    char dns_server_ip[kAddressTextSize];
    uint32_t response_time_ms; // to the first response, at least 1; 0 without one
};

// One repetition's row from the replies to its A and AAAA queries, asked of
// the server whose address text is server_ip. Any address makes it a
// success (IPv4 ones listed first, 10 at most); else a response that says
// the name has none (NXDOMAIN, NODATA) wins over one that failed, a
// response over none, an unreachable server over a silent one.
tr181_lookup_result tr181_lookup_combine(const dns_reply &a, const dns_reply &aaaa, const char *server_ip);

const char *tr181_nslookup_status_text(tr181_nslookup_status status);
const char *tr181_lookup_status_text(tr181_lookup_status status);
const char *tr181_answer_type_text(tr181_answer_type type);

// Texts are borrowed for the build; null reads as "".
struct tr181_nslookup_outcome {
    tr181_nslookup_status status;
    uint32_t run_id;
    const char *host_name;  // the HostName argument
    const char *dns_server; // the DNSServer argument
    std::span<const tr181_lookup_result> results;
};

// Fill an initialised buffer (blobmsg_buf_init). 0, or UBUS_STATUS_NO_MEMORY.
int tr181_nslookup_result_build(struct blob_buf *buf, const tr181_nslookup_outcome &outcome);

// "NSLookupDiagnostics.result": a row exactly as Result[] carries it, with
// the run's id, its HostName argument (as X_DIAGNOSTICSD_HostName, by which
// a caller tells its run before the reply) and its repetition (1-based).
int tr181_lookup_progress_build(struct blob_buf *buf, uint32_t run_id, const char *host_name, uint32_t repetition,
                                const tr181_lookup_result &result);

} // namespace diag
