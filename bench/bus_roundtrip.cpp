// Round trips per second of a trivial call through the bundled broker, with
// a persistent caller. Starts its own ubusd on a private socket (the binary
// next to this one's build tree, or $UBUSD) and an owner in a child process.
#include <benchmark/benchmark.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libubus.h>
}

namespace {

// The paths and process ids sit at file scope because start_bus fills them, the benchmarks connect
// through socket_path, and stop_bus undoes whatever was reached. This process is the caller; the
// broker and the owner of the "bench" object are its two children. main needs start_bus to succeed
// before the benchmarks run, and calls stop_bus on both of its ways out.
char socket_path[PATH_MAX];
char socket_dir[128];
pid_t broker_pid = -1;
pid_t owner_pid = -1;

blob_buf reply_buf;

int echo(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return 0; }

int echo_reply(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    // Sends the arguments straight back, so the caller gets a data message as well as the final
    // status.
    return ubus_send_reply(ctx, req, msg);
}

const ubus_method methods[] = {
    UBUS_METHOD_NOARG("echo", echo),
    UBUS_METHOD_NOARG("echo_reply", echo_reply),
};
ubus_object_type bench_type = UBUS_OBJECT_TYPE("bench", methods);
ubus_object bench_object = {
    .avl = {},
    .name = "bench",
    .id = 0,
    .path = nullptr,
    .type = &bench_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = methods,
    .n_methods = ARRAY_SIZE(methods),
};

void ubusd_binary(char (&out)[PATH_MAX])
{
    if (const char *env = std::getenv("UBUSD")) {
        std::snprintf(out, sizeof(out), "%s", env);
        return;
    }
    // readlink writes no terminator, so the array is zeroed and its last byte held back. A binary
    // at /b/bench/x gives /b/bench/../bus/ubusd.
    char self[PATH_MAX - 32] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        if (char *slash = std::strrchr(self, '/'))
            *slash = '\0';
    }
    std::snprintf(out, sizeof(out), "%s/../bus/ubusd", self);
}

bool wait_for_socket()
{
    // 500 tries 10 ms apart give the broker about five seconds to create its socket.
    for (int i = 0; i < 500; i++) {
        struct stat st;
        if (stat(socket_path, &st) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

[[noreturn]] void run_owner()
{
    uloop_init();
    ubus_context *ctx = ubus_connect(socket_path);
    // _exit keeps the child from running exit handlers or flushing stdio buffers it inherited from
    // the parent.
    if (!ctx || ubus_add_object(ctx, &bench_object) != 0)
        _exit(1);
    ubus_add_uloop(ctx);
    uloop_run();
    _exit(0);
}

bool start_bus()
{
    std::snprintf(socket_dir, sizeof(socket_dir), "/tmp/bus-bench-XXXXXX");
    // mkdtemp replaces the X characters in place, so socket_path can only be built after it.
    if (!mkdtemp(socket_dir))
        return false;
    std::snprintf(socket_path, sizeof(socket_path), "%s/ubus.sock", socket_dir);
    char ubusd[PATH_MAX];
    ubusd_binary(ubusd);
    broker_pid = fork();
    if (broker_pid == 0) {
        execl(ubusd, ubusd, "-s", socket_path, static_cast<char *>(nullptr));
        // Reached only when execl fails; without it the child would carry on with the parent's
        // code.
        _exit(127);
    }
    if (broker_pid < 0 || !wait_for_socket())
        return false;
    owner_pid = fork();
    if (owner_pid == 0)
        run_owner();
    return owner_pid > 0;
}

void stop_bus()
{
    for (pid_t pid : {owner_pid, broker_pid}) {
        // An id of -1 means the child was not started, and kill with -1 would signal every process
        // the user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    unlink(socket_path);
    rmdir(socket_dir);
}

ubus_context *connect_caller(uint32_t &id)
{
    ubus_context *ctx = ubus_connect(socket_path);
    // The owner registers its object some time after the fork, so the lookup is repeated. A
    // context returned with id still 0 means the object did not appear, which is why run_calls
    // tests both.
    for (int i = 0; ctx && i < 500; i++) {
        if (ubus_lookup_id(ctx, "bench", &id) == 0 && id)
            return ctx;
        usleep(10000);
    }
    return ctx;
}

void run_calls(benchmark::State &state, const char *method, blob_attr *msg)
{
    uint32_t id = 0;
    ubus_context *ctx = connect_caller(id);
    if (!ctx || !id) {
        state.SkipWithError("bus not reachable");
        return;
    }
    // Connection and lookup are already done here, so the timed loop holds nothing but the calls.
    for (auto _ : state) {
        int ret = ubus_invoke(ctx, id, method, msg, nullptr, nullptr, 5000);
        if (ret != 0) {
            state.SkipWithError(ubus_strerror(ret));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ubus_free(ctx);
}

void BM_call_no_reply(benchmark::State &state)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    run_calls(state, "echo", b.head);
    blob_buf_free(&b);
}


void BM_call_with_reply(benchmark::State &state)
{
    // Initialising again empties the shared buffer, so a repeated run rebuilds the message instead
    // of appending to it.
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_string(&reply_buf, "host", "198.51.100.6");
    blobmsg_add_u32(&reply_buf, "count", 3);
    run_calls(state, "echo_reply", reply_buf.head);
}

// BUS_ROUNDTRIP_CALLS=N runs exactly N calls of each kind, so that a trace
// of the run divides by a known number of round trips.
void register_benchmarks()
{
    const char *calls = std::getenv("BUS_ROUNDTRIP_CALLS");
    long n = calls ? std::strtol(calls, nullptr, 10) : 0;
    // Wall time is what counts, as the caller spends much of a round trip asleep while other
    // processes work.
    auto *no_reply = benchmark::RegisterBenchmark("BM_call_no_reply", BM_call_no_reply)->UseRealTime();
    auto *with_reply = benchmark::RegisterBenchmark("BM_call_with_reply", BM_call_with_reply)->UseRealTime();
    // An unset or non-numeric variable gives 0 and leaves the iteration count to the library.
    if (n > 0) {
        no_reply->Iterations(n);
        with_reply->Iterations(n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (!start_bus()) {
        std::fprintf(stderr, "cannot start the bus\n");
        stop_bus();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_bus();
    return 0;
}
