// The commands of the ubus client and their output formats.
#include "cli.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace cli {

// JSON string rules of the bus tools: quote, backslash and the usual control
// escapes, other bytes below 0x20 as \u00xx, everything else raw.
void print_json_string(const char *s)
{
    std::putchar('"');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        switch (c) {
        case '"': std::fputs("\\\"", stdout); break;
        case '\\': std::fputs("\\\\", stdout); break;
        case '\b': std::fputs("\\b", stdout); break;
        case '\n': std::fputs("\\n", stdout); break;
        case '\t': std::fputs("\\t", stdout); break;
        case '\r': std::fputs("\\r", stdout); break;
        default:
            if (c < 0x20)
                std::printf("\\u%04x", c);
            else
                std::putchar(c);
        }
    }
    std::putchar('"');
}

namespace {

const char *signature_type_name(blob_attr *arg)
{
    // In a signature each argument is an int32 whose value is itself a blobmsg type number. The
    // type and length are checked first so that the read below stays within the attribute.
    if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32 || blobmsg_data_len(arg) != sizeof(uint32_t))
        return "(unknown)";
    switch (blobmsg_get_u32(arg)) {
    case BLOBMSG_TYPE_ARRAY: return "Array";
    case BLOBMSG_TYPE_TABLE: return "Table";
    case BLOBMSG_TYPE_STRING: return "String";
    case BLOBMSG_TYPE_INT32: return "Integer";
    // blobmsg has no separate boolean type; it carries booleans as INT8.
    case BLOBMSG_TYPE_INT8: return "Boolean";
    default: return "(unknown)";
    }
}

// \t"method":{"arg":"Type",...}
void print_method(blob_attr *method)
{
    std::putchar('\t');
    print_json_string(blobmsg_name(method));
    std::fputs(":{", stdout);
    // A method whose entry is not a table still gets a line, with empty braces.
    if (blobmsg_type(method) == BLOBMSG_TYPE_TABLE) {
        blob_attr *arg;
        size_t rem;
        bool first = true;
        blobmsg_for_each_attr(arg, method, rem)
        {
            if (!first)
                std::putchar(',');
            first = false;
            print_json_string(blobmsg_name(arg));
            std::putchar(':');
            print_json_string(signature_type_name(arg));
        }
    }
    std::fputs("}\n", stdout);
}

void list_cb(ubus_context *, ubus_object_data *obj, void *)
{
    // -S wins over -v, so scripts get bare paths even when both are given.
    if (!opt.verbose || opt.simple) {
        std::printf("%s\n", obj->path);
        return;
    }
    std::printf("'%s' @%08x\n", obj->path, obj->id);
    if (!obj->signature)
        return;
    blob_attr *method;
    size_t rem;
    blob_for_each_attr(method, obj->signature, rem)
    {
        // The extended test comes first because only extended attributes carry the name header
        // that the blobmsg functions read. Entries without a valid name are skipped.
        if (blob_is_extended(method) && blobmsg_check_attr(method, true))
            print_method(method);
    }
}

void call_data_cb(ubus_request *, int, blob_attr *msg)
{
    // An indent of -1 gives one compact line for -S, while 0 starts indented output at the
    // outermost level. The true argument formats the members as an object in braces.
    char *text = blobmsg_format_json_indent(msg, true, opt.simple ? -1 : 0);
    if (!text)
        return;
    std::printf("%s\n", text);
    std::free(text);
}

// A failed call: terse on a terminal, the whole command line otherwise (and
// the usage text after an invalid argument, as scripts have come to expect).
int report_call_failure(int status, int argc, char **argv)
{
    if (opt.simple)
        return status;
    if (isatty(STDERR_FILENO)) {
        report_failure(status);
        return status;
    }
    std::fputs("Command failed: ubus call ", stderr);
    // argv begins at the object path, since main has removed the command name; the text above puts
    // "ubus call" back.
    for (int i = 0; i < argc; i++)
        std::fprintf(stderr, "%s ", argv[i]);
    std::fprintf(stderr, "(%s)\n", ubus_strerror(status));
    // The sign differs from the terminal case: status 4 ends the process as 252 here and as 4
    // there. Status 2, an invalid argument, becomes -2, which equals exit_usage and so makes main
    // print the usage text.
    return -status;
}

// JSON text → the blob_buf's table; false when it is not a JSON object.
bool parse_message(blob_buf *b, const char *json)
{
    // A missing message counts as success and leaves the table empty, so a call or event without
    // arguments needs no special case.
    return !json || blobmsg_add_json_from_string(b, json);
}

// Ties the buffer's memory to a scope, so the early returns in cmd_call and cmd_send release it
// too. Copying is deleted because two owners would free the same memory.
struct blob_buf_owner {
    blob_buf b{};
    blob_buf_owner() { blobmsg_buf_init(&b); }
    ~blob_buf_owner() { blob_buf_free(&b); }
    blob_buf_owner(const blob_buf_owner &) = delete;
    blob_buf_owner &operator=(const blob_buf_owner &) = delete;
};

void print_event(ubus_context *, ubus_event_handler *, const char *type, blob_attr *msg)
{
    char *text = blobmsg_format_json(msg, true);
    std::printf("{ ");
    print_json_string(type);
    std::printf(": %s }\n", text ? text : "{}");
    // Output to a pipe is block buffered, so without the flush a reader would see events late.
    std::fflush(stdout);
    std::free(text);
}

void report_registration_failure(const char *name, int status)
{
    if (!opt.simple)
        std::fprintf(stderr, "Error while registering for event '%s': %s\n", name, ubus_strerror(status));
}

// Each notification is printed like an event and answered with success.
int print_notification(ubus_context *ctx, ubus_object *, ubus_request_data *, const char *type, blob_attr *msg)
{
    // print_event ignores its handler argument, so a null pointer will do.
    print_event(ctx, nullptr, type, msg);
    return UBUS_STATUS_OK;
}

// Progress of wait_for, shared by the lookup and the event callback. names borrows argv, and
// missing equals the number of false entries in present. The handler is embedded so that
// wait_event_cb can get back to the whole structure from the pointer it receives.
struct wait_state {
    ubus_event_handler ev;
    char **names;
    int n_names;
    bool *present;
    int missing;
};

void mark_present(wait_state *w, const char *path)
{
    // The loop does not stop at the first match, so a name given twice is settled by one object:
    // "wait_for a a" goes from 2 missing to 0 in one pass. Testing present keeps an object
    // reported by both lookup and event from being counted twice.
    for (int i = 0; i < w->n_names; i++) {
        if (!w->present[i] && std::strcmp(w->names[i], path) == 0) {
            w->present[i] = true;
            w->missing--;
        }
    }
    if (!w->missing)
        uloop_end();
}

void wait_event_cb(ubus_context *, ubus_event_handler *ev, const char *, blob_attr *msg)
{
    enum { PATH, __MAX };
    static const blobmsg_policy policy[__MAX] = {{"path", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[__MAX] = {};
    blobmsg_parse(policy, __MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
    // The entry stays null when the event has no path or the path is not a string, and such an
    // event is ignored.
    if (tb[PATH])
        mark_present(container_of(ev, wait_state, ev), blobmsg_get_string(tb[PATH]));
}

void wait_lookup_cb(ubus_context *, ubus_object_data *obj, void *priv)
{
    mark_present(static_cast<wait_state *>(priv), obj->path);
}

// -t in milliseconds, kept within what the loop and the library take.
int timeout_ms()
{
    if (opt.timeout_s <= 0)
        return 0;
    // Up to 2147483 seconds the product fits an int, as 2147483000; from 2147484 on it would
    // overflow, so INT_MAX is used.
    return opt.timeout_s > INT_MAX / 1000 ? INT_MAX : opt.timeout_s * 1000;
}

// The callback only ends the loop. Whether that counts as a failure is up to the command:
// cmd_wait_for looks at missing, while listening and subscribing simply finish.
uloop_timeout end_timer = {{nullptr, nullptr}, false, [](uloop_timeout *) { uloop_end(); }, {0, 0}};

// Runs the loop for the -t time (or forever with no_limit).
void run_loop(ubus_context *ctx, bool no_limit)
{
    ubus_add_uloop(ctx);
    // -t 0 waits without limit, as it does for a call.
    if (!no_limit && timeout_ms() > 0)
        uloop_timeout_set(&end_timer, timeout_ms());
    uloop_run();
    // The loop can also end through mark_present or a signal, with the timer still pending.
    uloop_timeout_cancel(&end_timer);
}

} // namespace

int cmd_list(ubus_context *ctx, int argc, char **argv)
{
    if (argc > 1)
        return exit_usage;
    int ret = ubus_lookup(ctx, argc ? argv[0] : nullptr, list_cb, nullptr);
    if (ret)
        report_failure(ret);
    return ret;
}

int cmd_call(ubus_context *ctx, int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        return exit_usage;
    blob_buf_owner msg;
    // The message is parsed before the lookup, so bad JSON is reported without asking the broker
    // anything.
    if (!parse_message(&msg.b, argc > 2 ? argv[2] : nullptr))
        return report_call_failure(UBUS_STATUS_PARSE_ERROR, argc, argv);
    uint32_t id = 0;
    int ret = ubus_lookup_id(ctx, argv[0], &id);
    // A failed lookup takes the short message and a positive status even off a terminal, unlike a
    // failed invoke.
    if (ret) {
        report_failure(ret);
        return ret;
    }
    ret = ubus_invoke(ctx, id, argv[1], msg.b.head, call_data_cb, nullptr, timeout_ms());
    if (ret)
        return report_call_failure(ret, argc, argv);
    return 0;
}

int cmd_listen(ubus_context *ctx, int argc, char **argv)
{
    // Events that arrive while a registration is answered are handled by the loop.
    if (uloop_init() != 0) {
        report_failure(UBUS_STATUS_SYSTEM_ERROR);
        return UBUS_STATUS_SYSTEM_ERROR;
    }
    // The context keeps using the handler after registration and is freed by main only after this
    // function returns, so the handler must not live on the stack.
    static ubus_event_handler listener;
    listener.cb = print_event;
    const char *all = "*";
    // Without arguments one round registers the pattern "*", which matches every event.
    int n = argc ? argc : 1;
    for (int i = 0; i < n; i++) {
        const char *pattern = argc ? argv[i] : all;
        int ret = ubus_register_event_handler(ctx, &listener, pattern);
        if (ret) {
            report_registration_failure(pattern, ret);
            return -1;
        }
    }
    // The 30 second default does not apply here; only an explicit -t limits the listening, and
    // running out of time still returns 0.
    run_loop(ctx, !opt.timeout_given);
    uloop_done();
    return 0;
}

int cmd_send(ubus_context *ctx, int argc, char **argv)
{
    if (argc < 1 || argc > 2)
        return exit_usage;
    blob_buf_owner msg;
    if (!parse_message(&msg.b, argc > 1 ? argv[1] : nullptr)) {
        report_failure(UBUS_STATUS_PARSE_ERROR);
        return UBUS_STATUS_PARSE_ERROR;
    }
    int ret = ubus_send_event(ctx, argv[0], msg.b.head);
    if (ret)
        report_failure(ret);
    return ret;
}

int cmd_wait_for(ubus_context *ctx, int argc, char **argv)
{
    if (argc < 1)
        return exit_usage;
    if (uloop_init() != 0) {
        report_failure(UBUS_STATUS_SYSTEM_ERROR);
        return UBUS_STATUS_SYSTEM_ERROR;
    }
    static wait_state w;
    w.ev.cb = wait_event_cb;
    w.names = argv;
    w.n_names = argc;
    w.missing = argc;
    w.present = static_cast<bool *>(std::calloc((size_t)argc, sizeof(bool)));
    if (!w.present) {
        report_failure(UBUS_STATUS_NO_MEMORY);
        return UBUS_STATUS_NO_MEMORY;
    }
    // Registering before the lookup leaves no gap: an object added in between is reported by the
    // event, and one already there by the lookup. The other order could miss it and wait until the
    // timeout.
    int ret = ubus_register_event_handler(ctx, &w.ev, "ubus.object.add");
    if (!ret)
        ret = ubus_lookup(ctx, nullptr, wait_lookup_cb, &w);
    // The loop is entered only if something is still missing; when the lookup has found every name
    // there is nothing to wait for.
    if (!ret && w.missing) {
        // Unlike listen and subscribe, the 30 second default applies here as well, and -t 0 lifts
        // it.
        run_loop(ctx, false);
        if (w.missing)
            ret = UBUS_STATUS_TIMEOUT;
    }
    uloop_done();
    std::free(w.present);
    if (ret)
        report_failure(ret);
    return ret;
}

int cmd_subscribe(ubus_context *ctx, int argc, char **argv)
{
    if (argc < 1) {
        if (!opt.simple)
            std::fprintf(stderr, "You need to specify an object to subscribe to\n");
        return -1;
    }
    // Notifications that arrive while a subscription is answered are handled by the loop.
    if (uloop_init() != 0) {
        report_failure(UBUS_STATUS_SYSTEM_ERROR);
        return UBUS_STATUS_SYSTEM_ERROR;
    }
    static ubus_subscriber subscriber;
    subscriber.cb = print_notification;
    int ret = ubus_register_subscriber(ctx, &subscriber);
    // Stops at the first object that cannot be found or subscribed to, so the command runs with
    // all of its objects or not at all.
    for (int i = 0; i < argc && !ret; i++) {
        uint32_t id = 0;
        ret = ubus_lookup_id(ctx, argv[i], &id);
        if (!ret)
            ret = ubus_subscribe(ctx, &subscriber, id);
    }
    if (ret) {
        // Whichever path failed, the message names the first one.
        report_registration_failure(argv[0], ret);
        uloop_done();
        return -1;
    }
    run_loop(ctx, !opt.timeout_given);
    uloop_done();
    return 0;
}

} // namespace cli
