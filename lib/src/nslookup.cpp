// The DNS lookup diagnostic: asks the caller's server through a c-ares channel
// of its own, times the host-name lookup and fills TR-181 style NSLookup
// result records. The C library's resolver state is never touched, so the
// process's other lookups keep their configuration, on glibc as on musl.
#include "diagnostics.h"

#include "diag/address_text.h"
#include "diag/field.h"
#include "diag/nslookup.h"
#include "diag/resolver_wait.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <string_view>
#include <sys/un.h>

// The records are shared with callers built against other copies of the
// header: their layout, including the bytes the lookup never touches, is fixed.
static_assert(offsetof(nslookup_request, host_name) == 322);
static_assert(offsetof(nslookup_request, dns_server) == 579);
static_assert(offsetof(nslookup_request, repetitions) == 836);
static_assert(offsetof(nslookup_request, success_count) == 848);
static_assert(offsetof(nslookup_result, state) == 0);
static_assert(offsetof(nslookup_result, entry_count) == 72);
static_assert(offsetof(nslookup_result, entries) == (sizeof(void *) == 8 ? 80 : 76));
static_assert(offsetof(nslookup_entry, answer_type) == 64);
static_assert(offsetof(nslookup_entry, host_name_returned) == 128);
static_assert(offsetof(nslookup_entry, ip_addresses) == 385);
static_assert(offsetof(nslookup_entry, dns_server_ip) == 641);
static_assert(offsetof(nslookup_entry, response_time) == 660);

namespace diag {

unique_malloc<char[]> format_alloc(const char *format, ...)
{
    unique_malloc<char[]> text(static_cast<char *>(std::malloc(kAllocTextSize)));
    if (!text) {
        std::fputs("malloc failed\n", stdout);
        return text;
    }
    // safeclib's vsnprintf_s refuses long output instead of cutting it; the
    // standard formatter cuts at the buffer's size, which is what we want.
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(text.get(), kAllocTextSize, format, args);
    va_end(args);
    if (written < 0)
        text.reset();
    return text;
}

namespace {

unique_malloc<char[]> local_socket_text(const sockaddr *address)
{
    const auto *local = reinterpret_cast<const sockaddr_un *>(address);
    // The path need not be terminated within sun_path.
    return format_alloc("local:%.*s", static_cast<int>(sizeof local->sun_path), local->sun_path);
}

} // namespace

unique_malloc<char[]> sockaddr_to_text(resolver *names, const sockaddr *address)
{
    if (address->sa_family == AF_UNIX)
        return local_socket_text(address);
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6)
        // Nothing sensible to show for an address of another family, and an
        // empty text would only be looked up for nothing.
        return nullptr;

    char host[kAllocTextSize] = {};
    if (lookup_name_wait(names, address, host, sizeof host) == DIAG_LOOKUP_FOUND)
        return format_alloc("%s", host);
    char numeric[kAddressTextSize];
    return format_alloc("%s", address_text(address, numeric));
}

namespace {

bool list_contains(std::string_view list, std::string_view item)
{
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Appends ",address" (no comma for the first); false when it does not fit whole.
bool append_address(std::span<char, kLookupTextSize> text, std::size_t &length, const char *address)
{
    std::string_view list(text.data(), length);
    if (list_contains(list, address))
        return true;
    const char *separator = length ? "," : "";
    std::size_t room = kLookupTextSize - length;
    int written = sprintf_s(text.data() + length, room, "%s%s", separator, address);
    // An address that does not fit whole is left out, the list stays as it was.
    if (written < 0 || static_cast<std::size_t>(written) >= room) {
        text[length] = '\0';
        return false;
    }
    length += static_cast<std::size_t>(written);
    return true;
}

struct answer_list {
    char text[kLookupTextSize];
    std::size_t length;
};

bool list_answer(void *context, const sockaddr *address)
{
    auto &list = *static_cast<answer_list *>(context);
    char numeric[kAddressTextSize];
    // The list stays a prefix of the listing order: the first address that
    // does not fit ends it.
    return append_address(list.text, list.length, address_text(address, numeric));
}

} // namespace

int resolve_to_text(resolver *names, const char *name, std::span<char, kLookupTextSize> text)
{
    answer_list list{};
    if (lookup_addresses_wait(names, name, list_answer, &list) != DIAG_LOOKUP_FOUND)
        return 1;
    memcpy_s(text.data(), text.size(), list.text, sizeof list.text);
    return 0;
}

namespace {

constexpr uint16_t kDnsPort = 53;

void set_port(dns_server_address *record)
{
    if (record->address.any.sa_family == AF_INET)
        record->address.in.sin_port = htons(kDnsPort);
    else if (record->address.any.sa_family == AF_INET6)
        record->address.in6.sin6_port = htons(kDnsPort);
}

} // namespace

int parse_dns_server(resolver *names, const char *server, dns_server_address *record)
{
    in_addr dotted{};
    if (inet_aton(server, &dotted)) {
        record->length = sizeof(sockaddr_in);
        record->address.in.sin_family = AF_INET;
        record->address.in.sin_addr = dotted;
        set_port(record);
        return 1;
    }

    sockaddr_storage found{};
    int status = lookup_host_wait(names, server, family_rule::ipv4, &found);
    if (status != DIAG_LOOKUP_FOUND) {
        // The newline that ends the repetition's name-server step closes the line.
        std::printf("bad address '%s'", server);
        return status < 0 ? 0 : 1;
    }
    record->length = sizeof(sockaddr_in);
    memcpy_s(&record->address.in, sizeof record->address.in, &found, sizeof(sockaddr_in));
    set_port(record);
    return 1;
}

} // namespace diag

namespace {

using diag::dns_server_address;
using diag::kLookupTextSize;

constexpr const char *kStatusResolved = "Success";
constexpr const char *kStatusNotResolved = "Error_HostNameNotResolved";
constexpr const char *kAnswerResolved = "NonAuthoritative";
constexpr const char *kAnswerNone = "None";

template <std::size_t N> bool terminated(const char (&field)[N])
{
    return strnlen_s(field, N) < N;
}

bool request_is_usable(const nslookup_request *request, const nslookup_result *result,
                       const nslookup_entry *entries)
{
    if (!request || !result || request->repetitions < 0)
        return false;
    if (request->repetitions > 0 && !entries)
        return false;
    // Both texts go to the resolver and into the entries as C strings.
    return terminated(request->host_name) && terminated(request->dns_server);
}

// The repetitions' outcome words; a run of 0 repetitions needs none.
struct run_flags {
    diag::unique_malloc<int32_t[]> other_error;
    diag::unique_malloc<int32_t[]> server_unresolved;
    std::size_t count = 0;

    bool allocate(int32_t repetitions)
    {
        count = static_cast<std::size_t>(repetitions);
        if (count == 0)
            return true;
        other_error.reset(static_cast<int32_t *>(std::calloc(count, sizeof(int32_t))));
        server_unresolved.reset(static_cast<int32_t *>(std::calloc(count, sizeof(int32_t))));
        return other_error && server_unresolved;
    }
};

bool every_word_set(const int32_t *words, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!words[i])
            return false;
    return true;
}

const char *overall_state(const run_flags &flags)
{
    if (every_word_set(flags.other_error.get(), flags.count))
        return "Error_Other";
    if (every_word_set(flags.server_unresolved.get(), flags.count))
        return "Error_DNSServerNotResolved";
    return "Complete";
}

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The name-server step asks the server the repetition's channel asks first
// (the caller's, or resolv.conf's first when the caller's gave no address):
// looks up its name, as nslookup's "Server:" line does, and that name's
// addresses. The outcome is not kept; the newline ends the repetition's
// output line.
void name_server_step(diag::resolver *asked)
{
    char scratch[kLookupTextSize];
    memset_s(scratch, sizeof scratch, 0, sizeof scratch);
    sockaddr_storage first{};
    if (diag::resolver_first_server(asked, &first) == 0) {
        diag::unique_malloc<char[]> server =
            diag::sockaddr_to_text(asked, reinterpret_cast<const sockaddr *>(&first));
        if (server)
            diag::resolve_to_text(asked, server.get(), scratch);
    }
    std::fputc('\n', stdout);
}

// A channel that asks the given IPv4 server only (null when it cannot be made).
diag::unique_resolver open_for_server(const dns_server_address &server)
{
    char address[diag::kAddressTextSize];
    char servers[diag::kAddressTextSize + 8];
    std::snprintf(servers, sizeof servers, "%s:%u", diag::address_text(&server.address.any, address),
                  static_cast<unsigned>(ntohs(server.address.in.sin_port)));
    return diag::unique_resolver(diag::resolver_open(nullptr, servers, nullptr, nullptr, nullptr));
}

struct host_lookup {
    bool resolved;
    int32_t elapsed_ms;
};

host_lookup look_up_host(diag::resolver *asked, const char *host_name,
                         std::span<char, kLookupTextSize> addresses)
{
    memset_s(addresses.data(), addresses.size(), 0, addresses.size());
    int64_t start = monotonic_ms();
    bool resolved = diag::resolve_to_text(asked, host_name, addresses) == 0;
    int64_t elapsed = monotonic_ms() - start;
    return {resolved, static_cast<int32_t>(elapsed)};
}

template <std::size_t N> void put_text(char (&field)[N], const char *text)
{
    diag::format_field(field, N, "%s", text);
}

void fill_entry(nslookup_entry *entry, const nslookup_request *request, const host_lookup &lookup,
                const char *addresses)
{
    put_text(entry->status, lookup.resolved ? kStatusResolved : kStatusNotResolved);
    put_text(entry->dns_server_ip, request->dns_server);
    put_text(entry->host_name_returned, request->host_name);
    entry->response_time = lookup.elapsed_ms;
    put_text(entry->ip_addresses, addresses);
    put_text(entry->answer_type, lookup.resolved ? kAnswerResolved : kAnswerNone);
}

// Each repetition finds the server anew (a name may have moved) and asks it
// through a channel of its own; a server text that gives no IPv4 address
// leaves the repetition to resolv.conf's servers. A channel that cannot be
// made resolves nothing.
void run_repetition(diag::resolver *system, nslookup_request *request, nslookup_entry *entry,
                    run_flags &flags, std::size_t i)
{
    dns_server_address server;
    memset_s(&server, sizeof server, 0, sizeof server);
    diag::parse_dns_server(system, request->dns_server, &server);
    diag::unique_resolver own;
    diag::resolver *asked = system;
    if (server.address.any.sa_family == AF_INET) {
        own = open_for_server(server);
        asked = own.get();
    } else {
        flags.server_unresolved[i] = 1;
    }
    name_server_step(asked);

    char addresses[kLookupTextSize];
    host_lookup lookup = look_up_host(asked, request->host_name, addresses);
    flags.other_error[i] = lookup.resolved ? 0 : 1;
    fill_entry(entry, request, lookup, addresses);
    if (lookup.resolved)
        ++request->success_count;
}

} // namespace

extern "C" int32_t kolm_nslookup(nslookup_request *request, nslookup_result *result,
                                 nslookup_entry *entries)
{
    if (!request_is_usable(request, result, entries))
        return -1;
    run_flags flags;
    if (!flags.allocate(request->repetitions))
        return -1;
    // resolv.conf's servers: they find a server given by name, and serve the
    // repetitions whose server text gives no address.
    diag::unique_resolver system;
    if (flags.count > 0) {
        system.reset(diag::resolver_open(nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!system)
            return -1;
    }

    request->success_count = 0;
    for (std::size_t i = 0; i < flags.count; ++i)
        run_repetition(system.get(), request, &entries[i], flags, i);

    put_text(result->state, overall_state(flags));
    result->entry_count = request->repetitions;
    if (entries)
        result->entries = entries;
    return 0;
}
