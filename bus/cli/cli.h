// Shared state and helpers of the ubus command-line client.
#pragma once

extern "C" {
#include <libubus.h>
}

namespace cli {

struct options {
    const char *progname = "ubus";
    const char *socket = nullptr;
    int timeout_s = 30;
    bool timeout_given = false;
    bool simple = false;
    bool verbose = false;
    // monitor filters: message types wanted (bit per type; 0 = all) and
    // direction ('r' received by the broker, 't' sent by it, 0 = both)
    unsigned int monitor_types = 0;
    char monitor_direction = 0;
};

extern options opt;

// Exit value that makes main print the usage text (it ends the process as 254).
constexpr int exit_usage = -2;

void print_usage();
// A JSON string as the bus tools write it.
void print_json_string(const char *s);
// Bit of a message type for -m; 0 for an unknown name.
unsigned int monitor_type_bit(const char *name);
// "Command failed: <text>" unless -S.
void report_failure(int status);

int cmd_list(ubus_context *ctx, int argc, char **argv);
int cmd_call(ubus_context *ctx, int argc, char **argv);
int cmd_listen(ubus_context *ctx, int argc, char **argv);
int cmd_send(ubus_context *ctx, int argc, char **argv);
int cmd_wait_for(ubus_context *ctx, int argc, char **argv);
int cmd_subscribe(ubus_context *ctx, int argc, char **argv);
int cmd_monitor(ubus_context *ctx, int argc, char **argv);

} // namespace cli
