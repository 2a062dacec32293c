// The two resolv.conf options the C libraries honour and c-ares 1.18 does
// not: "options timeout:N attempts:N" (it knows only its own retrans:/retry:).
#pragma once

#include <string_view>

namespace diag {

struct resolver_times {
    int timeout_ms = 5000; // each try: the C library's default of 5 s
    int attempts = 2;      // the C library's default
};

// Bounds as glibc keeps them: timeout 1..30 s (0 waits the shortest, 1 s),
// attempts 1..5. musl allows more (60 s, 10) but no system sets that much.
inline constexpr int kResolverTimeoutMaxS = 30;
inline constexpr int kResolverAttemptsMax = 5;

// The options of a resolv.conf text: every "options" line is read, the last
// value of each option wins; others and malformed values are passed over.
resolver_times parse_resolver_times(std::string_view conf);
// The same from the file at path; the defaults when it cannot be read.
resolver_times read_resolver_times(const char *path);

} // namespace diag
