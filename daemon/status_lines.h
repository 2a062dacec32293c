// The lines of the two status files, byte for byte as their readers parse
// them: "key:value" items separated by one blank, each line ending with a
// blank before the line feed.
#pragma once

#include "diagnostics.h"

#include <cstdio>

namespace diag {

struct ping_outcome {
    const char *state; // "Success" or "Failed"
    const char *host;  // the "host" argument, unchanged
    int succ_count;
    int fail_count;
};

struct tracert_outcome {
    const traceroute_result *result;      // an IPv4 trace, or
    const char *host;
    int timeout;
    const traceroute6_result *result6 = nullptr; // an IPv6 one (result is then null)
};

void ping_status_print(std::FILE *out, const ping_outcome &outcome);

// Hop lines follow only a complete trace; any other state gets the first line alone.
bool tracert_status_lists_hops(const traceroute_result &result);
bool tracert_status_lists_hops(const traceroute6_result &result);
void tracert_status_print(std::FILE *out, const tracert_outcome &outcome);

// Adapters for status_file_write (context: the outcome record).
void ping_status_writer(std::FILE *out, const void *outcome);
void tracert_status_writer(std::FILE *out, const void *outcome);

} // namespace diag
