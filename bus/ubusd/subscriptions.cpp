// Subscriptions of the broker: a client's subscriber object following another
// client's object, the owner's notifications fanned out to the subscribers,
// and the notices both sides get when a subscription begins or ends.
#include "ubusd.h"

#include "acl.h"

#include <cstdlib>
#include <cstring>

namespace ubusd {

namespace {

struct subscription {
    subscription *next;
    object *subscriber;
    object *target;
};

// Newest first: the order a notification reaches the subscribers in.
subscription *subscriptions;
blob_buf notice_buf;

bool has_subscribers(const object *target)
{
    for (const subscription *s = subscriptions; s; s = s->next)
        if (s->target == target)
            return true;
    return false;
}

// The owner learns when its object gains its first subscriber or loses its last.
void send_active(object *target, bool active)
{
    blob_buf_init(&notice_buf, 0);
    blob_put_int32(&notice_buf, UBUS_ATTR_OBJID, target->id);
    blob_put_int8(&notice_buf, UBUS_ATTR_ACTIVE, active);
    client_send(target->owner, ubus_wire::header{0, UBUS_MSG_NOTIFY, ++target->notice_seq, 0}, notice_buf.head,
                -1);
}

void send_unsubscribe(object *subscriber, const object *target)
{
    blob_buf_init(&notice_buf, 0);
    blob_put_int32(&notice_buf, UBUS_ATTR_OBJID, subscriber->id);
    blob_put_int32(&notice_buf, UBUS_ATTR_TARGET, target->id);
    client_send(subscriber->owner, ubus_wire::header{0, UBUS_MSG_UNSUBSCRIBE, ++subscriber->notice_seq, 0},
                notice_buf.head, -1);
}

// A nameless target has no access rules; it is open to clients that share
// the owner's user or group name.
bool may_subscribe(const client *c, const object *target)
{
    if (target->path)
        return acl_allows(c, acl_op::subscribe, target->path, nullptr);
    const client *owner = target->owner;
    return std::strcmp(c->user, owner->user) == 0 || std::strcmp(c->group, owner->group) == 0;
}

// The subscriber object of a SUBSCRIBE/UNSUBSCRIBE, checked as both require;
// status through ret when it is not usable.
object *own_subscriber(client *c, ubus_wire::attr_table &tb, int &ret)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET]) {
        ret = UBUS_STATUS_INVALID_ARGUMENT;
        return nullptr;
    }
    object *subscriber = object_by_id(blob_get_u32(tb[UBUS_ATTR_OBJID]));
    if (!subscriber) {
        ret = UBUS_STATUS_NOT_FOUND;
        return nullptr;
    }
    if (subscriber->owner != c) {
        ret = UBUS_STATUS_INVALID_ARGUMENT;
        return nullptr;
    }
    return subscriber;
}

// Removes one subscription; the owner hears of it if it was the last one.
void unlink_subscription(subscription **link, bool tell_owner)
{
    subscription *s = *link;
    *link = s->next;
    object *target = s->target;
    std::free(s);
    if (tell_owner && !has_subscribers(target))
        send_active(target, false);
}

void put_subscribers(blob_buf *b, const object *target)
{
    void *list = blob_nest_start(b, UBUS_ATTR_SUBSCRIBERS);
    for (const subscription *s = subscriptions; s; s = s->next)
        if (s->target == target)
            blob_put_int32(b, 0, s->subscriber->id);
    blob_nest_end(b, list);
}

// One forwarded call per subscription, answered by the subscriber to the owner
// like any call (the owner's client id as the header peer).
void forward_notification(const client *c, const ubus_wire::message &m, const object *target,
                          ubus_wire::attr_table &tb, bool no_reply)
{
    for (const subscription *s = subscriptions; s; s = s->next) {
        if (s->target != target)
            continue;
        blob_buf_init(&notice_buf, 0);
        if (no_reply)
            blob_put_int8(&notice_buf, UBUS_ATTR_NO_REPLY, 1);
        blob_put_int32(&notice_buf, UBUS_ATTR_OBJID, s->subscriber->id);
        blob_put_string(&notice_buf, UBUS_ATTR_METHOD, blob_get_string(tb[UBUS_ATTR_METHOD]));
        blob_put_string(&notice_buf, UBUS_ATTR_USER, c->user);
        blob_put_string(&notice_buf, UBUS_ATTR_GROUP, c->group);
        if (blob_attr *data = tb[UBUS_ATTR_DATA])
            blob_put(&notice_buf, UBUS_ATTR_DATA, blob_data(data), (unsigned int)blob_len(data));
        client_send(s->subscriber->owner, ubus_wire::header{0, UBUS_MSG_INVOKE, m.hdr.seq, c->id},
                    notice_buf.head, -1);
    }
}

} // namespace

int handle_subscribe(client *c, const ubus_wire::message &, ubus_wire::attr_table &tb)
{
    int ret = UBUS_STATUS_OK;
    object *subscriber = own_subscriber(c, tb, ret);
    if (!subscriber)
        return ret;
    // The broker's own objects (ids below UBUS_SYSTEM_OBJECT_MAX) are never found.
    object *target = object_by_id(blob_get_u32(tb[UBUS_ATTR_TARGET]));
    if (!target)
        return UBUS_STATUS_NOT_FOUND;
    if (target->owner == c)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (!may_subscribe(c, target))
        return UBUS_STATUS_NOT_FOUND;

    auto *s = static_cast<subscription *>(std::malloc(sizeof(subscription)));
    if (!s)
        return UBUS_STATUS_NO_MEMORY;
    bool first = !has_subscribers(target);
    s->subscriber = subscriber;
    s->target = target;
    s->next = subscriptions;
    subscriptions = s;
    if (first)
        send_active(target, true);
    return UBUS_STATUS_OK;
}

int handle_unsubscribe(client *c, const ubus_wire::message &, ubus_wire::attr_table &tb)
{
    int ret = UBUS_STATUS_OK;
    object *subscriber = own_subscriber(c, tb, ret);
    if (!subscriber)
        return ret;
    uint32_t target_id = blob_get_u32(tb[UBUS_ATTR_TARGET]);
    for (subscription **p = &subscriptions; *p; p = &(*p)->next) {
        if ((*p)->subscriber == subscriber && (*p)->target->id == target_id) {
            unlink_subscription(p, true);
            return UBUS_STATUS_OK;
        }
    }
    return UBUS_STATUS_NOT_FOUND;
}

int handle_notify(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD])
        return UBUS_STATUS_INVALID_ARGUMENT;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    // The broker's own objects exist but belong to no client.
    if (id >= UBUS_SYSTEM_OBJECT_EVENT && id <= UBUS_SYSTEM_OBJECT_MONITOR)
        return UBUS_STATUS_PERMISSION_DENIED;
    object *target = object_by_id(id);
    if (!target)
        return UBUS_STATUS_NOT_FOUND;
    if (target->owner != c)
        return UBUS_STATUS_PERMISSION_DENIED;

    bool no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
    if (!no_reply) {
        // Who the answers will come from, before the calls that ask for them.
        blob_buf_init(&notice_buf, 0);
        blob_put_int32(&notice_buf, UBUS_ATTR_OBJID, target->id);
        put_subscribers(&notice_buf, target);
        blob_put_int32(&notice_buf, UBUS_ATTR_STATUS, UBUS_STATUS_OK);
        client_send(c, ubus_wire::header{0, UBUS_MSG_STATUS, m.hdr.seq, m.hdr.peer}, notice_buf.head, -1);
    }
    forward_notification(c, m, target, tb, no_reply);
    return -1;
}

void subscriptions_drop_object(object *obj)
{
    bool was_target = false;
    for (subscription **p = &subscriptions; *p;) {
        if ((*p)->target == obj) {
            send_unsubscribe((*p)->subscriber, obj);
            unlink_subscription(p, false);
            was_target = true;
        } else {
            p = &(*p)->next;
        }
    }
    if (was_target)
        send_active(obj, false);
    for (subscription **p = &subscriptions; *p;) {
        if ((*p)->subscriber == obj)
            unlink_subscription(p, true);
        else
            p = &(*p)->next;
    }
}

} // namespace ubusd
