// Internal pieces of kolm_nslookup, declared here so the unit tests can reach
// them; the shared library keeps them hidden.
#pragma once

#include "diag/resolver.h"
#include "diag/unique.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

namespace diag {

// The name server one repetition installs: family 0 in address means none.
struct dns_server_address {
    int32_t length;
    union {
        sockaddr any;
        sockaddr_in in;
        sockaddr_in6 in6;
    } address;
};
static_assert(sizeof(dns_server_address) == 32);

// Text fields of the lookup: the address list of one entry and the scratch texts.
inline constexpr std::size_t kLookupTextSize = 256;
// Every text made by format_alloc fits in this many bytes (127 characters).
inline constexpr std::size_t kAllocTextSize = 128;

// A fresh 128-byte text holding the formatted output, cut at 127 characters;
// null when memory runs out ("malloc failed" on standard output).
unique_malloc<char[]> format_alloc(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Each lookup below goes through the given resolver's channel (its servers,
// its hosts file) and waits for it; a null resolver finds nothing.

// The host text of a socket address: "local:<path>" for AF_UNIX; for IPv4
// and IPv6 the name a reverse lookup finds, else the numeric address; null
// for anything else.
unique_malloc<char[]> sockaddr_to_text(resolver *names, const sockaddr *address);

// Resolves name and writes the numeric form of each distinct answer into text,
// comma-separated, IPv4 ones first, as many whole addresses as fit. Returns 0
// when the name resolved and 1 when it did not; a failed lookup leaves text
// as it was.
int resolve_to_text(resolver *names, const char *name, std::span<char, kLookupTextSize> text);

// Fills the zero-filled record from a dotted IPv4 address or a name with an
// IPv4 address, port 53. Prints "bad address '<text>'" (no newline) when the
// text gives none. Returns 1 when done with the text, 0 when memory ran out.
int parse_dns_server(resolver *names, const char *server, dns_server_address *record);

} // namespace diag
