// Subscribers that follow objects by name: every object that exists or
// appears later whose path the subscriber's new_obj_cb accepts is subscribed
// to, and again on every new connection.
#include "internal.h"

#include <diag/unique.h>

#include <cstdlib>

namespace ubus_client {

namespace {

// One (subscriber, object) pair a lookup found. Subscribing waits for the
// broker, so it happens after the lookup instead of inside its replies,
// which would nest one wait per object.
struct found_object {
    ubus_subscriber *s;
    uint32_t id;
};

struct lookup_result {
    ubus_subscriber *only; // NULL: every auto-subscriber of the context
    found_object *found;
    unsigned int n;
    unsigned int size;
    bool out_of_memory;
};

bool keep_found(lookup_result *r, ubus_subscriber *s, uint32_t id)
{
    if (r->n == r->size) {
        unsigned int size = r->size ? r->size * 2 : 16;
        auto *grown = static_cast<found_object *>(std::realloc(r->found, sizeof(found_object) * size));
        if (!grown)
            return false;
        r->found = grown;
        r->size = size;
    }
    r->found[r->n++] = found_object{s, id};
    return true;
}

void lookup_cb(ubus_context *ctx, ubus_object_data *obj, void *priv)
{
    auto *r = static_cast<lookup_result *>(priv);
    ubus_subscriber *s;
    list_for_each_entry(s, &ctx->auto_subscribers, list)
    {
        if (r->only && s != r->only)
            continue;
        if (s->new_obj_cb(ctx, s, obj->path) && !keep_found(r, s, obj->id))
            r->out_of_memory = true;
    }
}

// Objects of our own cannot be subscribed to (the broker says 2); other
// refusals (an object gone meanwhile, the ACL) leave that object out, as
// when it had never matched.
int subscribe_existing(ubus_context *ctx, ubus_subscriber *only)
{
    lookup_result r{only, nullptr, 0, 0, false};
    int ret = ubus_lookup(ctx, nullptr, lookup_cb, &r);
    diag::unique_malloc<found_object[]> found(r.found);
    if (ret == UBUS_STATUS_OK && r.out_of_memory)
        ret = UBUS_STATUS_NO_MEMORY;
    for (unsigned int i = 0; i < r.n && ret == UBUS_STATUS_OK; i++) {
        int sub = ubus_subscribe(ctx, found[i].s, found[i].id);
        if (sub == UBUS_STATUS_CONNECTION_FAILED || sub == UBUS_STATUS_NO_MEMORY)
            ret = sub;
    }
    return ret;
}

enum { ADDED_ID, ADDED_PATH, __ADDED_MAX };
const blobmsg_policy added_policy[__ADDED_MAX] = {
    {"id", BLOBMSG_TYPE_INT32},
    {"path", BLOBMSG_TYPE_STRING},
};

void object_added(ubus_context *ctx, ubus_event_handler *, const char *, blob_attr *msg)
{
    blob_attr *tb[__ADDED_MAX];
    blobmsg_parse(added_policy, __ADDED_MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
    if (!tb[ADDED_ID] || !tb[ADDED_PATH])
        return;
    uint32_t id = blobmsg_get_u32(tb[ADDED_ID]);
    const char *path = blobmsg_get_string(tb[ADDED_PATH]);
    // A callback may unregister its subscriber.
    ubus_subscriber *s, *next;
    list_for_each_entry_safe(s, next, &ctx->auto_subscribers, list)
    {
        if (s->new_obj_cb(ctx, s, path))
            ubus_subscribe(ctx, s, id);
    }
}

int listen_for_new_objects(ubus_context *ctx)
{
    ubus_event_handler *ev = &ctx->auto_subscribe_event_handler;
    ev->cb = object_added;
    return ubus_register_event_handler(ctx, ev, "ubus.object.add");
}

} // namespace

int start_auto_subscriber(ubus_context *ctx, ubus_subscriber *s)
{
    // Listening first: an object added while the lookup runs is announced,
    // not missed.
    if (list_empty(&ctx->auto_subscribers)) {
        int ret = listen_for_new_objects(ctx);
        if (ret != UBUS_STATUS_OK)
            return ret;
    }
    list_add_tail(&s->list, &ctx->auto_subscribers);
    int ret = subscribe_existing(ctx, s);
    if (ret != UBUS_STATUS_OK)
        list_del_init(&s->list);
    return ret;
}

void stop_auto_subscriber(ubus_context *ctx, ubus_object *obj)
{
    ubus_subscriber *s;
    list_for_each_entry(s, &ctx->auto_subscribers, list)
    {
        if (&s->obj == obj) {
            list_del_init(&s->list);
            return;
        }
    }
}

int restore_auto_subscriptions(ubus_context *ctx)
{
    if (list_empty(&ctx->auto_subscribers))
        return UBUS_STATUS_OK;
    // The handler object itself was published again with the others; the
    // new broker only lacks its pattern.
    int ret = listen_for_new_objects(ctx);
    if (ret != UBUS_STATUS_OK)
        return ret;
    return subscribe_existing(ctx, nullptr);
}

} // namespace ubus_client
