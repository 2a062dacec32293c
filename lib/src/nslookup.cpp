// The DNS lookup diagnostic: points the resolver at the caller's server, times
// the host-name lookup and fills TR-181 style NSLookup result records.
#include "diagnostics.h"

#include "diag/field.h"
#include "diag/nslookup.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <netdb.h>
#include <resolv.h>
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

socklen_t address_length(const sockaddr *address)
{
    return address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

unique_malloc<char[]> dotted_text(const sockaddr *address)
{
    char host[kAllocTextSize] = {};
    const auto *in = reinterpret_cast<const sockaddr_in *>(address);
    if (!inet_ntop(AF_INET, &in->sin_addr, host, sizeof host))
        return nullptr;
    return format_alloc("%s", host);
}

} // namespace

unique_malloc<char[]> sockaddr_to_text(const sockaddr *address)
{
    if (address->sa_family == AF_UNIX)
        return local_socket_text(address);

    char host[kAllocTextSize] = {};
    char service[16] = {};
    if (getnameinfo(address, address_length(address), host, sizeof host, service, sizeof service,
                    0) == 0)
        return format_alloc("%s", host);
    if (address->sa_family == AF_INET)
        return dotted_text(address);
    // Nothing sensible to show for an untranslatable address of another family,
    // and an empty text would only be looked up for nothing.
    return nullptr;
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

void list_answers(const addrinfo *answers, std::span<char, kLookupTextSize> text)
{
    std::size_t length = 0;
    text[0] = '\0';
    for (const addrinfo *answer = answers; answer; answer = answer->ai_next) {
        char address[kAllocTextSize] = {};
        if (getnameinfo(answer->ai_addr, answer->ai_addrlen, address, sizeof address, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            continue;
        // Keep the list a prefix of the resolver's order.
        if (!append_address(text, length, address))
            break;
    }
}

} // namespace

int resolve_to_text(const char *name, std::span<char, kLookupTextSize> text)
{
    addrinfo hints{};
    // One socket type, so every address comes once.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answers = nullptr;
    int status = getaddrinfo(name, nullptr, &hints, &answers);
    if (status == 0)
        list_answers(answers, text);
    if (answers)
        freeaddrinfo(answers);
    return status == 0 ? 0 : 1;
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

const addrinfo *first_ipv4(const addrinfo *answers)
{
    for (const addrinfo *answer = answers; answer; answer = answer->ai_next)
        if (answer->ai_family == AF_INET)
            return answer;
    return answers;
}

void take_answer(const addrinfo *answer, dns_server_address *record)
{
    if (memcpy_s(&record->address, sizeof record->address, answer->ai_addr, answer->ai_addrlen) !=
        0) {
        memset_s(record, sizeof *record, 0, sizeof *record);
        return;
    }
    record->length = static_cast<int32_t>(answer->ai_addrlen);
    set_port(record);
}

} // namespace

int parse_dns_server(const char *server, dns_server_address *record)
{
    in_addr dotted{};
    if (inet_aton(server, &dotted)) {
        record->length = sizeof(sockaddr_in);
        record->address.in.sin_family = AF_INET;
        record->address.in.sin_addr = dotted;
        set_port(record);
        return 1;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answers = nullptr;
    int status = getaddrinfo(server, nullptr, &hints, &answers);
    if (status != 0 || !answers) {
        // The newline that ends the repetition's name-server step closes the line.
        std::printf("bad address '%s'", server);
        if (answers)
            freeaddrinfo(answers);
        return status == EAI_MEMORY ? 0 : 1;
    }
    take_answer(first_ipv4(answers), record);
    freeaddrinfo(answers);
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

// res_init has just reloaded the configuration; only the first slot is replaced.
void install_name_server(const dns_server_address &server)
{
    _res.nscount = 1;
    _res.nsaddr_list[0] = server.address.in;
}

// The server the resolver asks first: an IPv4 slot in use wins over the IPv6
// list, as in the resolver itself.
const sockaddr *first_name_server()
{
    if (_res.nsaddr_list[0].sin_family == 0 && _res._u._ext.nsaddrs[0])
        return reinterpret_cast<const sockaddr *>(_res._u._ext.nsaddrs[0]);
    return reinterpret_cast<const sockaddr *>(&_res.nsaddr_list[0]);
}

// Looks up the name of the server in use, as nslookup's "Server:" line does;
// the outcome is not kept, the newline ends the repetition's output line.
void name_server_step()
{
    char scratch[kLookupTextSize];
    memset_s(scratch, sizeof scratch, 0, sizeof scratch);
    diag::unique_malloc<char[]> server = diag::sockaddr_to_text(first_name_server());
    if (server)
        diag::resolve_to_text(server.get(), scratch);
    std::fputc('\n', stdout);
}

// Returns true when the server text gave an IPv4 name server to ask.
bool point_resolver_at(const char *server_text)
{
    res_init();
    dns_server_address server;
    memset_s(&server, sizeof server, 0, sizeof server);
    diag::parse_dns_server(server_text, &server);
    if (server.address.any.sa_family != AF_INET)
        return false;
    install_name_server(server);
    return true;
}

struct host_lookup {
    bool resolved;
    int32_t elapsed_ms;
};

host_lookup look_up_host(const char *host_name, std::span<char, kLookupTextSize> addresses)
{
    memset_s(addresses.data(), addresses.size(), 0, addresses.size());
    int64_t start = monotonic_ms();
    bool resolved = diag::resolve_to_text(host_name, addresses) == 0;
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

void run_repetition(nslookup_request *request, nslookup_entry *entry, run_flags &flags,
                    std::size_t i)
{
    if (!point_resolver_at(request->dns_server))
        flags.server_unresolved[i] = 1;
    name_server_step();

    char addresses[kLookupTextSize];
    host_lookup lookup = look_up_host(request->host_name, addresses);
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

    request->success_count = 0;
    for (std::size_t i = 0; i < flags.count; ++i)
        run_repetition(request, &entries[i], flags, i);

    put_text(result->state, overall_state(flags));
    result->entry_count = request->repetitions;
    if (entries)
        result->entries = entries;
    return 0;
}
