// Looks host names up through the resolver's policy, as the library's
// synchronous routines do: a channel on the namespace's resolv.conf (and
// hosts file), driven by the blocking runner.
//
//   lookup_driver any|ipv4|ipv6 HOST...
//
// One line per host: "HOST STATUS ADDRESS SCOPE", STATUS one of found,
// not_found, failed, canceled; ADDRESS and SCOPE "-" unless found.
#include "diag/address_text.h"
#include "diag/resolver_wait.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

const char *status_word(int status)
{
    switch (status) {
    case DIAG_LOOKUP_FOUND:
        return "found";
    case DIAG_LOOKUP_NOT_FOUND:
        return "not_found";
    case DIAG_LOOKUP_CANCELED:
        return "canceled";
    default:
        return "failed";
    }
}

bool parse_rule(const char *text, diag::family_rule &rule)
{
    if (std::strcmp(text, "any") == 0)
        rule = diag::family_rule::any;
    else if (std::strcmp(text, "ipv4") == 0)
        rule = diag::family_rule::ipv4;
    else if (std::strcmp(text, "ipv6") == 0)
        rule = diag::family_rule::ipv6;
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    diag::family_rule rule{};
    if (argc < 3 || !parse_rule(argv[1], rule)) {
        std::fprintf(stderr, "usage: %s any|ipv4|ipv6 HOST...\n", argv[0]);
        return 2;
    }
    int error = 0;
    diag::unique_resolver names(diag::resolver_open(nullptr, nullptr, nullptr, nullptr, &error));
    if (!names) {
        std::fprintf(stderr, "resolver_open: %s\n", std::strerror(-error));
        return 3;
    }
    for (int i = 2; i < argc; ++i) {
        sockaddr_storage address{};
        int status = diag::lookup_host_wait(names.get(), argv[i], rule, &address);
        char text[diag::kAddressTextSize];
        if (status == DIAG_LOOKUP_FOUND)
            std::printf("%s found %s %u\n", argv[i], diag::address_text(address, text),
                        address.ss_family == AF_INET6
                            ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_scope_id
                            : 0u);
        else
            std::printf("%s %s - -\n", argv[i], status_word(status));
    }
    return 0;
}
