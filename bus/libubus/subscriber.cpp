// Subscriber objects of this client: registration, following other clients'
// objects, and the broker's notices about subscriptions (an object of ours
// gained or lost its subscribers; an object we followed went away).
#include "internal.h"

namespace ubus_client {

namespace {

// Builds subscribers as ordinary bus objects with one catch-all method, so a notification arrives
// as a call and the return value of the subscriber's cb becomes its status. Registration must come
// first, because subscribe and unsubscribe requests send the object id it obtains. The broker's
// notices take another path: process_subscription_notice looks up the local object by id and runs
// its callback.
int subscriber_handler(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                       blob_attr *msg)
{
    auto *s = container_of(obj, ubus_subscriber, obj);
    return s->cb ? s->cb(ctx, obj, req, method, msg) : UBUS_STATUS_OK;
}

// A nameless method: every notification type reaches the subscriber's cb.
const ubus_method subscriber_method = {nullptr, subscriber_handler, 0, 0, nullptr, 0};

int subscription_request(ubus_context *ctx, uint8_t type, const ubus_subscriber *s, uint32_t target)
{
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    blob_put_int32(&b, UBUS_ATTR_OBJID, s->obj.id);
    blob_put_int32(&b, UBUS_ATTR_TARGET, target);
    ubus_request req{};
    // No data callback is set: only the final status matters.
    int ret = start_request(ctx, &req, type, 0, b.head, -1);
    blob_buf_free(&b);
    if (ret != UBUS_STATUS_OK)
        return ret;
    return complete_request(ctx, &req, 0);
}

void has_subscribers_changed(ubus_context *ctx, ubus_wire::attr_table &tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_ACTIVE])
        return;
    ubus_object *obj = find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID]));
    if (!obj)
        return; // removed meanwhile: nobody to tell
    // Updated before the callback, which gets no state argument and has to read it from obj.
    obj->has_subscribers = blob_get_u8(tb[UBUS_ATTR_ACTIVE]) != 0;
    if (obj->subscribe_cb)
        obj->subscribe_cb(ctx, obj);
}

void target_removed(ubus_context *ctx, ubus_wire::attr_table &tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET])
        return;
    ubus_object *obj = find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID]));
    // Only an object with this method table is known to sit inside a ubus_subscriber; for another
    // one container_of would yield a bogus pointer.
    if (!obj || obj->methods != &subscriber_method)
        return;
    auto *s = container_of(obj, ubus_subscriber, obj);
    if (s->remove_cb)
        s->remove_cb(ctx, s, blob_get_u32(tb[UBUS_ATTR_TARGET]));
}

} // namespace

void process_subscription_notice(ubus_context *ctx, ubus_wire::message &m)
{
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(m.blob, tb);
    // Neither notice is answered.
    if (m.hdr.type == UBUS_MSG_NOTIFY)
        has_subscribers_changed(ctx, tb);
    else
        target_removed(ctx, tb);
}

} // namespace ubus_client

using namespace ubus_client;

extern "C" {

int ubus_register_subscriber(ubus_context *ctx, ubus_subscriber *s)
{
    INIT_LIST_HEAD(&s->list);
    // Set before the object is added, as target_removed recognises subscribers by this pointer.
    s->obj.methods = &subscriber_method;
    s->obj.n_methods = 1;
    int ret = ubus_add_object(ctx, &s->obj);
    // Without new_obj_cb the plain object is enough and automatic following is not started.
    if (ret != UBUS_STATUS_OK || !s->new_obj_cb)
        return ret;
    ret = start_auto_subscriber(ctx, s);
    // Undoes the registration when following cannot start; the caller gets that first error, not
    // the result of the removal.
    if (ret != UBUS_STATUS_OK)
        ubus_remove_object(ctx, &s->obj);
    return ret;
}

int ubus_subscribe(ubus_context *ctx, ubus_subscriber *s, uint32_t id)
{
    return subscription_request(ctx, UBUS_MSG_SUBSCRIBE, s, id);
}

int ubus_unsubscribe(ubus_context *ctx, ubus_subscriber *s, uint32_t id)
{
    return subscription_request(ctx, UBUS_MSG_UNSUBSCRIBE, s, id);
}

} // extern "C"
