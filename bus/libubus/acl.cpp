// The broker's access data for this client's objects: asked for with the
// "query" method of the broker's ACL object, and asked for again whenever
// the broker announces that it reloaded its rules.
#include "internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/avl-cmp.h>
}

namespace {

ubus_event_handler acl_event;

enum { ENTRY_OBJ, ENTRY_USER, ENTRY_GROUP, ENTRY_ACL, __ENTRY_MAX };
const blobmsg_policy entry_policy[__ENTRY_MAX] = {
    {"obj", BLOBMSG_TYPE_STRING},
    {"user", BLOBMSG_TYPE_STRING},
    {"group", BLOBMSG_TYPE_STRING},
    {"acl", BLOBMSG_TYPE_UNSPEC},
};

enum { QUERY_SEQ, QUERY_ACL, __QUERY_MAX };
const blobmsg_policy query_policy[__QUERY_MAX] = {
    {"seq", BLOBMSG_TYPE_INT32},
    {"acl", BLOBMSG_TYPE_ARRAY},
};

struct query_result {
    avl_tree fresh;
    bool answered;
    bool out_of_memory;
};

char *copy_to(char *&at, const char *text)
{
    if (!text)
        return nullptr;
    size_t len = std::strlen(text) + 1;
    std::memcpy(at, text, len);
    char *start = at;
    at += len;
    return start;
}

// One allocation holds the entry, its names and its data, so that dropping
// the entry is one free.
acl_object *new_entry(blob_attr *const tb[__ENTRY_MAX])
{
    const char *obj = blobmsg_get_string(tb[ENTRY_OBJ]);
    const char *user = blobmsg_get_string(tb[ENTRY_USER]);
    const char *group = user ? nullptr : blobmsg_get_string(tb[ENTRY_GROUP]);
    size_t acl_len = blob_pad_len(tb[ENTRY_ACL]);
    size_t size = sizeof(acl_object) + acl_len + std::strlen(obj) + 1 + (user ? std::strlen(user) + 1 : 0) +
                  (group ? std::strlen(group) + 1 : 0);
    auto *o = static_cast<acl_object *>(std::calloc(1, size));
    if (!o)
        return nullptr;
    // The data first: blob attributes want 4-byte alignment.
    char *at = reinterpret_cast<char *>(o + 1);
    o->acl = reinterpret_cast<blob_attr *>(at);
    std::memcpy(at, tb[ENTRY_ACL], acl_len);
    at += acl_len;
    o->key.object = copy_to(at, obj);
    o->key.user = copy_to(at, user);
    o->key.group = copy_to(at, group);
    o->avl.key = o->key.object;
    return o;
}

void free_entries(avl_tree *tree)
{
    acl_object *o, *next;
    avl_remove_all_elements(tree, o, avl, next) std::free(o);
}

void query_reply(ubus_request *req, int, blob_attr *msg)
{
    auto *r = static_cast<query_result *>(req->priv);
    blob_attr *tb[__QUERY_MAX];
    blobmsg_parse(query_policy, __QUERY_MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
    if (!tb[QUERY_ACL])
        return;
    r->answered = true;
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, tb[QUERY_ACL], rem)
    {
        if (blobmsg_type(pos) != BLOBMSG_TYPE_TABLE)
            continue;
        blob_attr *etb[__ENTRY_MAX];
        blobmsg_parse(entry_policy, __ENTRY_MAX, etb, blobmsg_data(pos), (unsigned int)blobmsg_data_len(pos));
        if (!etb[ENTRY_OBJ] || !etb[ENTRY_ACL] || (!etb[ENTRY_USER] && !etb[ENTRY_GROUP]))
            continue;
        acl_object *o = new_entry(etb);
        if (!o) {
            r->out_of_memory = true;
            continue;
        }
        avl_insert(&r->fresh, &o->avl);
    }
}

// The previous data stays when the broker cannot be asked.
int query(ubus_context *ctx)
{
    query_result r{};
    avl_init(&r.fresh, avl_strcmp, true, nullptr);
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    int ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_ACL, "query", b.head, query_reply, &r, 0);
    blob_buf_free(&b);
    if (ret == UBUS_STATUS_OK && r.out_of_memory)
        ret = UBUS_STATUS_NO_MEMORY;
    else if (ret == UBUS_STATUS_OK && !r.answered)
        ret = UBUS_STATUS_NO_DATA;
    if (ret != UBUS_STATUS_OK) {
        free_entries(&r.fresh);
        return ret;
    }
    free_entries(&acl_objects);
    acl_object *o, *next;
    avl_remove_all_elements(&r.fresh, o, avl, next) avl_insert(&acl_objects, &o->avl);
    return UBUS_STATUS_OK;
}

void rules_reloaded(ubus_context *ctx, ubus_event_handler *, const char *, blob_attr *)
{
    // Nobody to report a failure to: the data of the last good query stays.
    query(ctx);
}

bool text_equal(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

bool matches(const acl_object *o, const ubus_acl_key *key)
{
    if (key->object && std::strcmp(o->key.object, key->object) != 0)
        return false;
    if (!key->user && !key->group)
        return true;
    return text_equal(o->key.user, key->user) || text_equal(o->key.group, key->group);
}

acl_object *match_from(list_head *pos, const ubus_acl_key *key)
{
    for (; pos != &acl_objects.list_head; pos = pos->next) {
        acl_object *o = container_of(pos, acl_object, avl.list);
        if (matches(o, key))
            return o;
    }
    return nullptr;
}

} // namespace

extern "C" {

avl_tree acl_objects = AVL_TREE_INIT(acl_objects, avl_strcmp, true, nullptr);

int ubus_register_acl(ubus_context *ctx)
{
    acl_event.cb = rules_reloaded;
    // The handler object of an earlier connection is not ours on this one.
    if (acl_event.obj.id && ubus_client::find_object(ctx, acl_event.obj.id) != &acl_event.obj)
        acl_event.obj.id = 0;
    // A second call on the same connection adds the pattern again: events
    // still come once.
    int ret = ubus_register_event_handler(ctx, &acl_event, "ubus.acl.sequence");
    if (ret != UBUS_STATUS_OK)
        return ret;
    return query(ctx);
}

acl_object *ubus_acl_first(const ubus_acl_key *key) { return match_from(acl_objects.list_head.next, key); }

acl_object *ubus_acl_next(const acl_object *o, const ubus_acl_key *key)
{
    return match_from(o->avl.list.next, key);
}

} // extern "C"
