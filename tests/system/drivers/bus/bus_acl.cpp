// Test client of the broker's access data for its own objects.
//   bus_acl [-s SOCKET] PATH...
// Publishes each PATH (one method "get"), registers for the access data and
// prints "ready" (or "register <status>" and exits 1). Then reads commands
// from stdin, one a line: "dump OBJECT USER GROUP" ("-" = none) prints
// "acl <object> <user|-> <group|-> <json>" for each entry acl_for_each
// yields for that key, then "end".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubus.h>
}

#include "driver.h"

namespace {

constexpr int max_objects = 4;

int get(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return 0; }

const ubus_method methods[] = {
    UBUS_METHOD_NOARG("get", get),
};
ubus_object_type type = UBUS_OBJECT_TYPE("acltest", methods);
ubus_object objects[max_objects];
uloop_fd input;

const char *or_null(const char *word) { return std::strcmp(word, "-") == 0 ? nullptr : word; }

void dump(const ubus_acl_key *key)
{
    acl_object *o;
    acl_for_each(o, key)
    {
        char *json = blobmsg_format_json(o->acl, true);
        std::printf("acl %s %s %s %s\n", o->key.object, o->key.user ? o->key.user : "-",
                    o->key.group ? o->key.group : "-", json ? json : "?");
        std::free(json);
    }
    std::printf("end\n");
    std::fflush(stdout);
}

void on_input(uloop_fd *u, unsigned int)
{
    char line[256];
    ssize_t n = ::read(u->fd, line, sizeof(line) - 1);
    if (n <= 0) {
        uloop_end();
        return;
    }
    line[n] = '\0';
    char object[80], user[80], group[80];
    if (std::sscanf(line, "dump %79s %79s %79s", object, user, group) != 3) {
        std::printf("bad command\n");
        std::fflush(stdout);
        return;
    }
    ubus_acl_key key = {or_null(user), or_null(group), or_null(object)};
    dump(&key);
}

} // namespace

int main(int argc, char **argv)
{
    const char *socket = nullptr;
    const char *usage = "[-s SOCKET] PATH...";
    if (!driver::parse_socket(argc, argv, usage, &socket))
        return 2;
    if (argc - optind > max_objects) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        return 2;
    }
    ubus_context *ctx = driver::connect_loop(socket);
    if (!ctx)
        return 1;
    for (int i = optind; i < argc; i++) {
        ubus_object *obj = &objects[i - optind];
        obj->name = argv[i];
        obj->type = &type;
        obj->methods = methods;
        obj->n_methods = ARRAY_SIZE(methods);
        int ret = ubus_add_object(ctx, obj);
        if (ret) {
            std::fprintf(stderr, "Failed to add object %s: %s\n", argv[i], ubus_strerror(ret));
            return 1;
        }
    }
    int ret = ubus_register_acl(ctx);
    if (ret) {
        std::printf("register %d\n", ret);
        return 1;
    }
    input.fd = 0;
    input.cb = on_input;
    uloop_fd_add(&input, ULOOP_READ);
    return driver::serve(ctx);
}
