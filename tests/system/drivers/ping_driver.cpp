// Calls kolm_ping or kolm_ping6 once and prints the result (and, for ping6,
// the first bytes of G) so that system tests can check it; the process id
// comes first, since it gives the echo identifier.
//
//   ping_driver [-l LEVEL] [-t TYPE] ping|ping6 HOST INTERVAL_US COUNT SIZE
//
// -l and -t set unlibdiagnosticsLogLevel and unlibdiagnosticsLogType (default
// type 2: console only, so nothing reaches the machine's system log). A HOST of
// "(null)" passes a null pointer.
#include "diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    unlibdiagnosticsLogType = 2;
    int option;
    while ((option = getopt(argc, argv, "l:t:")) != -1) {
        switch (option) {
        case 'l':
            unlibdiagnosticsLogLevel = static_cast<uint16_t>(std::atoi(optarg));
            break;
        case 't':
            unlibdiagnosticsLogType = static_cast<uint16_t>(std::atoi(optarg));
            break;
        default:
            return 2;
        }
    }
    if (argc - optind != 5) {
        std::fprintf(stderr, "usage: %s [-l LEVEL] [-t TYPE] ping|ping6 HOST INTERVAL_US COUNT SIZE\n", argv[0]);
        return 2;
    }
    const char *which = argv[optind];
    const char *host = std::strcmp(argv[optind + 1], "(null)") == 0 ? nullptr : argv[optind + 1];
    int interval = std::atoi(argv[optind + 2]);
    int count = std::atoi(argv[optind + 3]);
    int size = std::atoi(argv[optind + 4]);

    // The routines' echo identifier is the low 16 bits of this.
    std::printf("pid=%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    if (std::strcmp(which, "ping") == 0) {
        std::printf("result=%d\n", kolm_ping(host, interval, count, size));
    } else if (std::strcmp(which, "ping6") == 0) {
        std::memset(G, 0, sizeof G);
        int result = kolm_ping6(host, interval, count, size);
        std::printf("result=%d\nG=", result);
        for (int i = 0; i < 16; ++i)
            std::printf("%02x", G[i]);
        std::printf("\n");
    } else {
        std::fprintf(stderr, "unknown routine %s\n", which);
        return 2;
    }
    return 0;
}
