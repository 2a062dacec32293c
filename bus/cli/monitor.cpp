// The monitor command: one line per message the broker read or wrote, with
// the message's known attributes as compact JSON.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace cli {

namespace {

// The position of a name is its message type number on the bus, so the order must not change.
// print_copy indexes the table to label a line, monitor_type_bit turns the position into a filter
// bit, and wanted tests that bit. Type 5 is "invoke", for example, and its bit is 1 << 5 = 32.
const char *const type_names[] = {
    "hello",  "status",     "data",          "ping",      "lookup",      "invoke",
    "add_object", "remove_object", "subscribe", "unsubscribe", "notify",
};

// Indexed by attribute id, so the entries must keep the order of the UBUS_MONITOR ids. blob_parse
// leaves out attributes of another type, which lets print_copy read the values without further
// checks.
const blob_attr_info monitor_policy[UBUS_MONITOR_MAX] = {
    /* CLIENT */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* PEER */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* SEND */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* SEQ */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* TYPE */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* DATA */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
};

// Also positional, by UBUS_ATTR id. It covers ids that are not printed, because a skipped entry
// would shift all later ones.
const blob_attr_info message_policy[UBUS_ATTR_MAX] = {
    /* UNSPEC */ {BLOB_ATTR_UNSPEC, 0, 0, nullptr},
    /* STATUS */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* OBJPATH */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJID */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* METHOD */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* OBJTYPE */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* SIGNATURE */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* DATA */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* TARGET */ {BLOB_ATTR_INT32, 0, 0, nullptr},
    /* ACTIVE */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* NO_REPLY */ {BLOB_ATTR_INT8, 0, 0, nullptr},
    /* SUBSCRIBERS */ {BLOB_ATTR_NESTED, 0, 0, nullptr},
    /* USER */ {BLOB_ATTR_STRING, 0, 0, nullptr},
    /* GROUP */ {BLOB_ATTR_STRING, 0, 0, nullptr},
};

// Selects how print_attrs reads and writes a value; it must agree with the type message_policy
// gives the same id.
enum class shown { int32, string, table, flag };

// What a line shows, in attribute-id order (TARGET and SUBSCRIBERS are left out).
struct shown_attr {
    int id;
    const char *name;
    shown kind;
};
const shown_attr shown_attrs[] = {
    {UBUS_ATTR_STATUS, "status", shown::int32},       {UBUS_ATTR_OBJPATH, "objpath", shown::string},
    {UBUS_ATTR_OBJID, "objid", shown::int32},         {UBUS_ATTR_METHOD, "method", shown::string},
    {UBUS_ATTR_OBJTYPE, "objtype", shown::int32},     {UBUS_ATTR_SIGNATURE, "signature", shown::table},
    {UBUS_ATTR_DATA, "data", shown::table},           {UBUS_ATTR_ACTIVE, "active", shown::flag},
    {UBUS_ATTR_NO_REPLY, "no_reply", shown::flag},    {UBUS_ATTR_USER, "user", shown::string},
    {UBUS_ATTR_GROUP, "group", shown::string},
};

// True for an empty attribute too, which then prints through the ordinary formatter.
bool all_named_blobmsg(blob_attr *nested)
{
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, nested, rem)
    {
        if (!blob_is_extended(pos) || !blobmsg_check_attr(pos, true))
            return false;
    }
    return true;
}

// The members of a nested attribute as a JSON object. Members that are not
// named blobmsg attributes print as nothing, their separators stay (the
// monitor calls carry such a message).
void print_table(blob_attr *nested)
{
    // The formatter handles the whole attribute only when every member has a name; one plain
    // member sends it down the loop below.
    if (all_named_blobmsg(nested)) {
        char *text = blobmsg_format_json(nested, true);
        std::fputs(text ? text : "{}", stdout);
        std::free(text);
        return;
    }
    std::putchar('{');
    blob_attr *pos;
    size_t rem;
    bool first = true;
    blob_for_each_attr(pos, nested, rem)
    {
        if (!first)
            std::putchar(',');
        // Cleared before the member is checked, which is what keeps the separator of a skipped
        // one: a valid, a plain and a valid member print as {"a":1,,"b":2}.
        first = false;
        if (!blob_is_extended(pos) || !blobmsg_check_attr(pos, true))
            continue;
        print_json_string(blobmsg_name(pos));
        std::putchar(':');
        char *text = blobmsg_format_json_value(pos);
        if (text)
            std::fputs(text, stdout);
        std::free(text);
    }
    std::putchar('}');
}

void print_attrs(blob_attr *data)
{
    blob_attr *tb[UBUS_ATTR_MAX] = {};
    blob_parse(data, tb, message_policy, UBUS_ATTR_MAX);
    std::putchar('{');
    bool first = true;
    for (const shown_attr &a : shown_attrs) {
        // Null when the message lacks the attribute or carries it with another type; it is then
        // left out with its comma.
        blob_attr *v = tb[a.id];
        if (!v)
            continue;
        if (!first)
            std::putchar(',');
        first = false;
        std::printf("\"%s\":", a.name);
        switch (a.kind) {
        // Printed as signed, so an id of 0x80000000 or above appears negative: 0xffffffff gives
        // -1.
        case shown::int32: std::printf("%d", (int32_t)blob_get_u32(v)); break;
        case shown::string: print_json_string(blob_get_string(v)); break;
        case shown::table: print_table(v); break;
        case shown::flag: std::fputs(blob_get_u8(v) ? "true" : "false", stdout); break;
        }
    }
    std::putchar('}');
}

bool wanted(bool sent, uint32_t type)
{
    // Direction is seen from the broker: sent is true for what it writes, so 'r' drops those lines
    // and 't' drops the others.
    if ((opt.monitor_direction == 'r' && sent) || (opt.monitor_direction == 't' && !sent))
        return false;
    if (!opt.monitor_types)
        return true;
    // The bound comes first, both because a type without a name cannot be chosen with -m and
    // because shifting by 32 or more is undefined.
    return type < ARRAY_SIZE(type_names) && (opt.monitor_types & (1u << type));
}

void print_copy(ubus_context *, uint32_t, blob_attr *msg)
{
    blob_attr *tb[UBUS_MONITOR_MAX] = {};
    blob_parse(msg, tb, monitor_policy, UBUS_MONITOR_MAX);
    // A copy lacking one of these is dropped without output. The sequence number is not printed,
    // so it is not required.
    if (!tb[UBUS_MONITOR_CLIENT] || !tb[UBUS_MONITOR_PEER] || !tb[UBUS_MONITOR_SEND] ||
        !tb[UBUS_MONITOR_TYPE] || !tb[UBUS_MONITOR_DATA])
        return;
    bool sent = blob_get_u8(tb[UBUS_MONITOR_SEND]) != 0;
    uint32_t type = blob_get_u32(tb[UBUS_MONITOR_TYPE]);
    if (!wanted(sent, type))
        return;
    char number[16];
    const char *name = type_names[0];
    if (type < ARRAY_SIZE(type_names)) {
        name = type_names[type];
    } else {
        // Types beyond the table show as their number; a 32-bit value needs at most 10 digits and
        // a terminator, which fits.
        std::snprintf(number, sizeof(number), "%u", type);
        name = number;
    }
    // The client and peer ids are padded to eight hex digits and the name to 14 columns, so the
    // JSON starts at the same column on each line with a known type.
    std::printf("%s %08x #%08x %14s: ", sent ? "->" : "<-", blob_get_u32(tb[UBUS_MONITOR_CLIENT]),
                blob_get_u32(tb[UBUS_MONITOR_PEER]), name);
    print_attrs(tb[UBUS_MONITOR_DATA]);
    std::putchar('\n');
    // Lets a reader on a pipe follow the traffic as it happens.
    std::fflush(stdout);
}

} // namespace

unsigned int monitor_type_bit(const char *name)
{
    for (size_t i = 0; i < ARRAY_SIZE(type_names); i++)
        if (std::strcmp(type_names[i], name) == 0)
            return 1u << i;
    return 0;
}

int cmd_monitor(ubus_context *ctx, int, char **)
{
    // The loop ends on SIGINT or SIGTERM; the registration is dropped then.
    if (uloop_init() != 0) {
        report_failure(UBUS_STATUS_SYSTEM_ERROR);
        return UBUS_STATUS_SYSTEM_ERROR;
    }
    // Set before monitoring starts, so that the first copies already find their printer.
    ctx->monitor_cb = print_copy;
    int ret = ubus_monitor_start(ctx);
    if (ret) {
        report_failure(ret);
        uloop_done();
        return ret;
    }
    ubus_add_uloop(ctx);
    uloop_run();
    // Uses the context, so it has to come before main frees it.
    ubus_monitor_stop(ctx);
    uloop_done();
    return 0;
}

} // namespace cli
