// Calls kolm_nslookup once and writes the records to a file, so that the
// routine's own standard output stays apart for the test to compare.
//
//   nslookup_driver HOST SERVER REPETITIONS RECORD_FILE [AFTER_NAME]
//
// RECORD_FILE gets one "key<TAB>value" line per item: return, success_count,
// state, entry_count, entries ("caller" when the caller's array was stored),
// untouched ("yes" when the bytes the lookup must not write kept their
// pattern), then per entry "entry.<i>.<field>". With AFTER_NAME, the same
// process then looks that name up with the C library's getaddrinfo, as any
// other code of a program would, and adds "after" (its first address, or
// "failed").
#include "diagnostics.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>

namespace {

// Fill byte for all three buffers before the lookup; a byte that still holds it afterwards counts
// as not written.
constexpr unsigned char kPattern = 0xa5;

// Stops at the first byte that differs from the pattern; a size of zero gives true.
bool all_pattern(const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != kPattern)
            return false;
    return true;
}

// Cuts text to size - 1 characters and always terminates it. Going through "%s" keeps a percent
// sign in the argument literal.
void copy_text(char *field, std::size_t size, const char *text)
{
    std::snprintf(field, size, "%s", text);
}

// The first address getaddrinfo gives for name, or "failed".
std::string system_lookup(const char *name)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return "failed";
    char text[INET6_ADDRSTRLEN] = {};
    const void *bytes = found->ai_family == AF_INET
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(found->ai_addr)->sin6_addr);
    inet_ntop(found->ai_family, bytes, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s HOST SERVER REPETITIONS RECORD_FILE [AFTER_NAME]\n", argv[0]);
        return 2;
    }
    int repetitions = std::atoi(argv[3]);
    std::size_t slots = repetitions > 0 ? static_cast<std::size_t>(repetitions) + 1 : 1;

    auto *request = static_cast<nslookup_request *>(std::malloc(sizeof(nslookup_request)));
    auto *result = static_cast<nslookup_result *>(std::malloc(sizeof(nslookup_result)));
    auto *entries = static_cast<nslookup_entry *>(std::malloc(slots * sizeof(nslookup_entry)));
    if (!request || !result || !entries)
        return 3;
    std::memset(request, kPattern, sizeof *request);
    std::memset(result, kPattern, sizeof *result);
    std::memset(entries, kPattern, slots * sizeof *entries);
    copy_text(request->host_name, sizeof request->host_name, argv[1]);
    copy_text(request->dns_server, sizeof request->dns_server, argv[2]);
    request->repetitions = repetitions;

    int rc = kolm_nslookup(request, result, entries);
    std::fflush(stdout);
    std::string after = argc == 6 ? system_lookup(argv[5]) : "";

    std::FILE *out = std::fopen(argv[4], "w");
    if (!out)
        return 3;
    bool untouched = all_pattern(request->unused_head, sizeof request->unused_head) &&
                     all_pattern(&request->unused_1, sizeof request->unused_1) &&
                     all_pattern(&request->unused_2, sizeof request->unused_2) &&
                     all_pattern(&result->unused, sizeof result->unused) &&
                     all_pattern(&entries[slots - 1], sizeof entries[slots - 1]);
    std::fprintf(out, "return\t%d\n", rc);
    std::fprintf(out, "success_count\t%d\n", request->success_count);
    std::fprintf(out, "state\t%.*s\n", static_cast<int>(sizeof result->state), result->state);
    std::fprintf(out, "entry_count\t%d\n", result->entry_count);
    std::fprintf(out, "entries\t%s\n", result->entries == entries ? "caller" : "other");
    std::fprintf(out, "untouched\t%s\n", untouched ? "yes" : "no");
    if (argc == 6)
        std::fprintf(out, "after\t%s\n", after.c_str());
    for (int i = 0; rc == 0 && i < result->entry_count && i < repetitions; ++i) {
        const nslookup_entry &e = entries[i];
        std::fprintf(out, "entry.%d.status\t%.*s\n", i, static_cast<int>(sizeof e.status), e.status);
        std::fprintf(out, "entry.%d.answer_type\t%.*s\n", i, static_cast<int>(sizeof e.answer_type),
                     e.answer_type);
        std::fprintf(out, "entry.%d.host_name_returned\t%.*s\n", i,
                     static_cast<int>(sizeof e.host_name_returned), e.host_name_returned);
        std::fprintf(out, "entry.%d.ip_addresses\t%.*s\n", i, static_cast<int>(sizeof e.ip_addresses),
                     e.ip_addresses);
        std::fprintf(out, "entry.%d.dns_server_ip\t%.*s\n", i, static_cast<int>(sizeof e.dns_server_ip),
                     e.dns_server_ip);
        std::fprintf(out, "entry.%d.response_time\t%d\n", i, e.response_time);
    }
    std::fclose(out);
    std::free(entries);
    std::free(result);
    std::free(request);
    return 0;
}
