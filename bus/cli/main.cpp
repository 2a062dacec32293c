// ubus: command-line client of the bus. Options, command table, error
// reporting and exit codes.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace cli {

// The one instance of the options, which main fills from the command line before it connects and
// the commands read afterwards. The path through the program is options, then command table, then
// connection, then the handler, whose return value becomes the exit status.
options opt;

namespace {

// Handlers get only what follows the command name, so argc may be 0 and argv[0] is the first
// argument. They return 0 on success, a ubus status, or a negative value; the context stays owned
// by main.
struct command {
    const char *name;
    int (*run)(ubus_context *ctx, int argc, char **argv);
};

// A new command needs an entry here, a declaration in cli.h and a line in the usage text.
const command commands[] = {
    {"list", cmd_list},
    {"call", cmd_call},
    {"listen", cmd_listen},
    {"send", cmd_send},
    {"wait_for", cmd_wait_for},
    {"subscribe", cmd_subscribe},
    {"monitor", cmd_monitor},
};

} // namespace

void print_usage()
{
    std::fprintf(stderr,
                 "Usage: %s [<options>] <command> [arguments...]\n"
                 "Options:\n"
                 " -s <socket>:\t\tconnect to this socket instead of the default one\n"
                 " -t <timeout>:\t\tseconds to wait for an answer (call, wait_for) or for events and\n"
                 "\t\t\tnotifications (listen, subscribe)\n"
                 " -S:\t\t\tterse output for scripts, no error messages\n"
                 " -v:\t\t\tshow each object's id and method signatures (list)\n"
                 " -m <type>:\t\tmonitor only messages of this type (hello, status, data, ping, lookup,\n"
                 "\t\t\tinvoke, add_object, remove_object, subscribe, unsubscribe, notify);\n"
                 "\t\t\trepeat it for more types\n"
                 " -M <r|t>:\t\tmonitor only what the broker receives (r) or transmits (t)\n"
                 "\n"
                 "Commands:\n"
                 " - list [<path>]\t\t\tshow objects, all or those matching path (a trailing * matches a prefix)\n"
                 " - call <path> <method> [<message>]\tcall a method with a JSON object as arguments\n"
                 " - subscribe <path> [<path>...]\tprint the notifications the objects send\n"
                 " - listen [<pattern>...]\t\tprint events as they arrive\n"
                 " - send <type> [<message>]\t\tsend an event with a JSON object as data\n"
                 " - wait_for <object> [<object>...]\twait until all the objects are on the bus\n"
                 " - monitor\t\t\t\tprint every message the broker receives or sends\n"
                 "\n",
                 opt.progname);
}

void report_failure(int status)
{
    if (!opt.simple)
        std::fprintf(stderr, "Command failed: %s\n", ubus_strerror(status));
}

} // namespace cli

using namespace cli;

int main(int argc, char **argv)
{
    opt.progname = argv[0];
    int ch;
    // The leading letters with a colon take a value in optarg; S and v are plain switches.
    while ((ch = getopt(argc, argv, "s:t:Svm:M:")) != -1) {
        switch (ch) {
        case 's':
            opt.socket = optarg;
            break;
        case 't':
            // Text that does not begin with a number reads as 0, which means no limit.
            opt.timeout_s = std::atoi(optarg);
            // Recorded apart from the value because listen and subscribe run without limit unless
            // -t was given, whatever the default says.
            opt.timeout_given = true;
            break;
        case 'S':
            opt.simple = true;
            break;
        case 'v':
            opt.verbose = true;
            break;
        case 'm': {
            unsigned int bit = monitor_type_bit(optarg);
            if (!bit) {
                print_usage();
                return 1;
            }
            // Each -m adds a bit: "-m data -m invoke" gives 4 | 32 = 36.
            opt.monitor_types |= bit;
            break;
        }
        case 'M':
            // The whole string is compared, so a longer word such as "rt" is refused rather than
            // cut to its first letter.
            if (std::strcmp(optarg, "r") != 0 && std::strcmp(optarg, "t") != 0) {
                print_usage();
                return 1;
            }
            opt.monitor_direction = optarg[0];
            break;
        default:
            print_usage();
            return 1;
        }
    }
    // From here argv[0] is the command name.
    argc -= optind;
    argv += optind;
    if (argc < 1) {
        print_usage();
        return 1;
    }

    const command *cmd = nullptr;
    for (const command &c : commands)
        if (std::strcmp(c.name, argv[0]) == 0)
            cmd = &c;
    if (!cmd) {
        print_usage();
        // Only the low eight bits reach the shell, so -2 arrives as 254. Bad options and a missing
        // command end with 1 instead.
        return exit_usage;
    }

    // With no -s the socket is null, and libubus then takes its default path.
    ubus_context *ctx = ubus_connect(opt.socket);
    if (!ctx) {
        if (!opt.simple)
            std::fprintf(stderr, "Failed to connect to ubus\n");
        return -1;
    }
    int ret = cmd->run(ctx, argc - 1, argv + 1);
    // Handlers return exit_usage for a wrong number of arguments and leave the printing to this
    // place.
    if (ret == exit_usage)
        print_usage();
    ubus_free(ctx);
    return ret;
}
