// The broker's side of access control: a client's identity against the
// rules in force, and the "query" method of the broker's ACL object.
#include "acl.h"

#include <diag/unique.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace ubusd {

namespace {

// The broker sends these itself; a client sending one could fake, say, an
// object's removal to every listener.
bool reserved_event(const char *name) { return std::strncmp(name, "ubus.", 5) == 0; }

acl_identity identity_of(const client *c) { return acl_identity{c->uid, c->gid, c->groups.ids, c->groups.count}; }

// A listen grant covers the pattern's fixed part: "test.*" asks for "test.".
bool listen_allowed(const client *c, const char *pattern)
{
    size_t len = std::strlen(pattern);
    if (len > 0 && pattern[len - 1] == '*')
        len--;
    diag::unique_malloc<char[]> fixed(strndup(pattern, len));
    return fixed && acl_pool_grants(acl_rules(), identity_of(c), acl_op::listen, fixed.get(), nullptr);
}

// Parses the "Groups:" line of /proc/<pid>/status: numbers up to the line's end.
int parse_groups(const char *status, gid_t *groups, int max)
{
    const char *p = std::strstr(status, "\nGroups:");
    if (!p)
        return 0;
    p += 8;
    int n = 0;
    while (n < max) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p < '0' || *p > '9')
            break;
        char *end = nullptr;
        unsigned long g = std::strtoul(p, &end, 10);
        groups[n++] = (gid_t)g;
        p = end;
    }
    return n;
}

void put_query_entries(blob_buf *b, const object *obj)
{
    for (const acl_file *f = acl_rules(); f; f = f->next) {
        if (!f->principal)
            continue;
        blob_attr *entry;
        size_t rem;
        blob_attr *access = acl_access_entries(f);
        blobmsg_for_each_attr(entry, access, rem)
        {
            if (blobmsg_type(entry) != BLOBMSG_TYPE_TABLE || !acl_pattern_matches(blobmsg_name(entry), obj->path))
                continue;
            blob_attr *acl = nullptr;
            blob_attr *pos;
            size_t prem;
            blobmsg_for_each_attr(pos, entry, prem)
            {
                if (std::strcmp(blobmsg_name(pos), "acl") == 0)
                    acl = pos;
            }
            if (!acl)
                continue;
            void *t = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "obj", obj->path);
            blobmsg_add_string(b, f->by_user ? "user" : "group", f->principal);
            blobmsg_add_field(b, blobmsg_type(acl), "acl", blobmsg_data(acl), (unsigned int)blobmsg_data_len(acl));
            blobmsg_close_table(b, t);
        }
    }
}

blob_buf query_buf;

} // namespace

bool acl_allows(const client *c, acl_op op, const char *name, const char *method)
{
    if (op == acl_op::send && name && reserved_event(name))
        return false;
    if (c->uid == 0)
        return true;
    if (!name)
        return false;
    if (op == acl_op::listen)
        return listen_allowed(c, name);
    return acl_pool_grants(acl_rules(), identity_of(c), op, name, method);
}

void acl_read_groups(pid_t pid, peer_groups &out)
{
    out.count = 0;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    diag::unique_fd fd(pid > 0 ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd)
        return;
    // The Groups line comes early; 8 KiB hold it with far more than the
    // groups that are looked at.
    char status[8192];
    size_t len = 0;
    while (len < sizeof(status) - 1) {
        ssize_t n = ::read(fd.get(), status + len, sizeof(status) - 1 - len);
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    status[len] = '\0';
    out.count = parse_groups(status, out.ids, (int)(sizeof(out.ids) / sizeof(out.ids[0])));
}

int acl_query(client *c, const ubus_wire::header &req, const char *method)
{
    if (std::strcmp(method, "query") != 0)
        return UBUS_STATUS_INVALID_COMMAND;
    // The caller's named objects, in path order as the answer lists them.
    int named = 0;
    for (const object *o = c->owned; o; o = o->next_owned)
        named += o->path != nullptr;
    diag::unique_malloc<const object *[]> sorted(
        static_cast<const object **>(std::malloc(sizeof(object *) * (size_t)(named ? named : 1))));
    if (!sorted)
        return UBUS_STATUS_NO_MEMORY;
    int n = 0;
    for (const object *o = c->owned; o; o = o->next_owned)
        if (o->path)
            sorted[n++] = o;
    std::qsort(sorted.get(), (size_t)n, sizeof(object *), [](const void *a, const void *b) {
        return std::strcmp((*static_cast<const object *const *>(a))->path,
                           (*static_cast<const object *const *>(b))->path);
    });
    blob_buf_init(&query_buf, 0);
    blob_put_int32(&query_buf, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_ACL);
    void *data = blob_nest_start(&query_buf, UBUS_ATTR_DATA);
    blobmsg_add_u32(&query_buf, "seq", acl_generation());
    void *list = blobmsg_open_array(&query_buf, "acl");
    for (int i = 0; i < n; i++)
        put_query_entries(&query_buf, sorted[i]);
    blobmsg_close_array(&query_buf, list);
    blob_nest_end(&query_buf, data);
    client_send(c, ubus_wire::header{0, UBUS_MSG_DATA, req.seq, req.peer}, query_buf.head, -1);
    return UBUS_STATUS_OK;
}

} // namespace ubusd
