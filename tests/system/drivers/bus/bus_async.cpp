// Test programs for the calls that do not wait, deferred answers and
// connections that come back by themselves.
//   bus_async -s SOCKET owner    publishes "slow" through ubus_auto_connect:
//                                "later" answers deferred from a timer with
//                                {"answer":"late"}, "never" is deferred and
//                                never answered, "echo" answers at once
//                                (also as "masked", "tagged", "tagged_noarg");
//                                prints "ready" on every (re)publication
//   bus_async -s SOCKET caller   runs the cases against "slow", one line each
//   bus_async -s SOCKET lost     an async "never", then waits for the broker
//                                to go away; prints "lost <status>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

#include "driver.h"

namespace {

const char *socket_path = nullptr;

// Owner ----------------------------------------------------------------------

ubus_auto_conn conn{};
ubus_request_data deferred{};
bool have_deferred = false;
uloop_timeout answer_timer{};

void answer_later(uloop_timeout *)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "answer", "late");
    ubus_send_reply(&conn.ctx, &deferred, b.head);
    ubus_complete_deferred_request(&conn.ctx, &deferred, UBUS_STATUS_OK);
    have_deferred = false;
    blob_buf_free(&b);
}

int later(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
    if (have_deferred)
        return UBUS_STATUS_UNKNOWN_ERROR; // one at a time is all the cases need
    ubus_defer_request(ctx, req, &deferred);
    have_deferred = true;
    uloop_timeout_set(&answer_timer, 50);
    // Not sent: the answer is the deferred one.
    return UBUS_STATUS_INVALID_ARGUMENT;
}

int never(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
    ubus_request_data forgotten;
    ubus_defer_request(ctx, req, &forgotten);
    return UBUS_STATUS_OK;
}

int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    ubus_send_reply(ctx, req, msg);
    return UBUS_STATUS_OK;
}

// Signature shaping: a mask keeps policy entries 0 and 2 only; tags stay
// with the program.
const blobmsg_policy abc_policy[] = {
    {.name = "a", .type = BLOBMSG_TYPE_STRING},
    {.name = "b", .type = BLOBMSG_TYPE_INT32},
    {.name = "c", .type = BLOBMSG_TYPE_STRING},
};

const ubus_method slow_methods[] = {
    UBUS_METHOD_NOARG("later", later),
    UBUS_METHOD_NOARG("never", never),
    UBUS_METHOD_NOARG("echo", echo),
    UBUS_METHOD_MASK("masked", echo, abc_policy, (1 << 0) | (1 << 2)),
    UBUS_METHOD_TAG("tagged", echo, abc_policy, UBUS_TAG_ADMIN | UBUS_TAG_PRIVATE),
    UBUS_METHOD_TAG_NOARG("tagged_noarg", echo, UBUS_TAG_STATUS),
};

ubus_object_type slow_type = UBUS_OBJECT_TYPE("slow", slow_methods);

ubus_object slow = {
    .avl = {},
    .name = "slow",
    .id = 0,
    .path = nullptr,
    .type = &slow_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = slow_methods,
    .n_methods = ARRAY_SIZE(slow_methods),
};

uint32_t published_id = 0;

// A reconnect publishes the object again behind our back: tell the test
// each time its id changes.
void watch_publication(uloop_timeout *t)
{
    if (slow.id && slow.id != published_id) {
        published_id = slow.id;
        std::printf("ready\n");
        std::fflush(stdout);
    }
    uloop_timeout_set(t, 20);
}

void connected(ubus_context *ctx)
{
    if (ubus_add_object(ctx, &slow) != UBUS_STATUS_OK) {
        std::fprintf(stderr, "cannot publish\n");
        uloop_end();
    }
}

int run_owner()
{
    uloop_init();
    answer_timer.cb = answer_later;
    conn.path = socket_path;
    conn.cb = connected;
    ubus_auto_connect(&conn);
    uloop_timeout watch{};
    watch.cb = watch_publication;
    uloop_timeout_set(&watch, 0);
    uloop_run();
    ubus_auto_shutdown(&conn);
    uloop_done();
    return 0;
}

// Caller ---------------------------------------------------------------------

struct call {
    ubus_request req;
    const char *name;
    int completions = 0;
    int status = -1;
    char data[128] = "";
};

call *call_of(ubus_request *req) { return static_cast<call *>(req->priv); }

void keep_data(ubus_request *req, int, blob_attr *msg)
{
    char *text = blobmsg_format_json(msg, true);
    if (text)
        std::snprintf(call_of(req)->data, sizeof(call_of(req)->data), "%s", text);
    std::free(text);
}

void completed(ubus_request *req, int ret)
{
    call *c = call_of(req);
    c->completions++;
    c->status = ret;
    if (std::strcmp(c->name, "last") == 0)
        uloop_end();
}

int start(ubus_context *ctx, uint32_t id, const char *method, call &c, const char *name)
{
    blob_buf args{};
    blob_buf_init(&args, 0);
    int ret = ubus_invoke_async(ctx, id, method, args.head, &c.req);
    blob_buf_free(&args);
    c.name = name;
    c.req.data_cb = keep_data;
    c.req.complete_cb = completed;
    c.req.priv = &c;
    return ret;
}

// Ends the loop if the case under test never does.
void guard_expired(uloop_timeout *) { uloop_end(); }

void run_loop_bounded()
{
    uloop_timeout guard{};
    guard.cb = guard_expired;
    uloop_timeout_set(&guard, 10000);
    uloop_run();
    uloop_timeout_cancel(&guard);
}

int run_caller()
{
    ubus_context *ctx = driver::connect_loop(socket_path);
    if (!ctx)
        return 1;
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, "slow", &id) != UBUS_STATUS_OK)
        return 1;

    // Handed to the loop: complete_cb with the deferred status, the reply first.
    call a;
    start(ctx, id, "later", a, "last");
    ubus_complete_request_async(ctx, &a.req);
    run_loop_bounded();
    std::printf("async later %d %d %s\n", a.completions, a.status, a.data);

    // Waited for: the status, and complete_cb once.
    call b;
    start(ctx, id, "later", b, "b");
    int ret = ubus_complete_request(ctx, &b.req, 0);
    std::printf("wait later %d %d %d %s\n", ret, b.completions, b.status, b.data);

    // A deferred call never answered: the wait times out.
    call c;
    start(ctx, id, "never", c, "c");
    ret = ubus_complete_request(ctx, &c.req, 200);
    std::printf("wait never %d %d\n", ret, c.status);

    // Aborted: its answer comes (echo answers at once) but is not delivered;
    // the call after it shows the answers had time to arrive.
    call d, e;
    start(ctx, id, "echo", d, "d");
    ubus_abort_request(ctx, &d.req);
    start(ctx, id, "echo", e, "last");
    ubus_complete_request_async(ctx, &e.req);
    run_loop_bounded();
    std::printf("abort %d %d\n", d.completions, e.status);

    // The message limit of the broker is checked before anything is sent.
    blob_buf big{};
    blob_buf_init(&big, 0);
    void *filler = blobmsg_alloc_string_buffer(&big, "x", 1100000);
    if (filler) {
        std::memset(filler, 'x', 1099999);
        static_cast<char *>(filler)[1099999] = '\0';
        blobmsg_add_string_buffer(&big);
    }
    ubus_request r;
    std::printf("too big %d\n", ubus_invoke_async(ctx, id, "echo", big.head, &r));
    blob_buf_free(&big);

    ubus_free(ctx);
    uloop_done();
    return 0;
}

int run_lost()
{
    ubus_context *ctx = driver::connect_loop(socket_path);
    if (!ctx)
        return 1;
    ctx->connection_lost = [](ubus_context *) {};
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, "slow", &id) != UBUS_STATUS_OK)
        return 1;
    call c;
    start(ctx, id, "never", c, "last");
    ubus_complete_request_async(ctx, &c.req);
    std::printf("waiting\n");
    std::fflush(stdout);
    run_loop_bounded();
    std::printf("lost %d %d\n", c.completions, c.status);
    ubus_free(ctx);
    uloop_done();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!driver::parse_socket(argc, argv, nullptr, &socket_path))
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *mode = optind < argc ? argv[optind] : "";
    if (std::strcmp(mode, "owner") == 0)
        return run_owner();
    if (std::strcmp(mode, "caller") == 0)
        return run_caller();
    if (std::strcmp(mode, "lost") == 0)
        return run_lost();
    std::fprintf(stderr, "usage: %s -s SOCKET owner|caller|lost\n", argv[0]);
    return 2;
}
