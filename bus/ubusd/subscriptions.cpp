// Subscriptions of the broker: a client's subscriber object following another
// client's object, the owner's notifications fanned out to the subscribers,
// and the notices both sides get when a subscription begins or ends.
#include "ubusd.h"

#include "acl.h"

#include <cstdlib>
#include <cstring>

namespace ubusd {

// One subscriber object following one target, on the target's list (newest
// first: the order a notification reaches the subscribers in) and on the
// subscriber's, so that either side's end costs only its own subscriptions.
struct subscription {
    subscription *next_of_target;
    subscription **prev_of_target;
    subscription *next_of_subscriber;
    subscription **prev_of_subscriber;
    object *subscriber;
    object *target;
};

namespace {

blob_buf notice_buf;

bool has_subscribers(const object *target) { return target->subscribers != nullptr; }

void put_active(object *target, bool active)
{
    blob_buf_init(&notice_buf, 0);
    blob_put_int32(&notice_buf, UBUS_ATTR_OBJID, target->id);
    blob_put_int8(&notice_buf, UBUS_ATTR_ACTIVE, active);
    client_send(target->owner, ubus_wire::header{0, UBUS_MSG_NOTIFY, ++target->notice_seq, 0}, notice_buf.head,
                -1);
    target->active_told = active;
}

// The owner learns when its object gains its first subscriber or loses its
// last. An owner without room now hears later, once, of the state it is in
// then: toggles while it is busy cost it nothing.
void send_active(object *target, bool active)
{
    client *owner = target->owner;
    if (target->notice_due)
        return;
    if (client_has_room(owner, 64)) {
        put_active(target, active);
        return;
    }
    target->notice_due = true;
    target->next_due = owner->notices_due;
    owner->notices_due = target;
}

void forget_due(object *obj)
{
    if (!obj->notice_due)
        return;
    for (object **p = &obj->owner->notices_due; *p; p = &(*p)->next_due) {
        if (*p == obj) {
            *p = obj->next_due;
            break;
        }
    }
    obj->notice_due = false;
}

// Never costs the subscriber its connection: one per subscription, ever.
void send_unsubscribe(object *subscriber, const object *target)
{
    blob_buf_init(&notice_buf, 0);
    blob_put_int32(&notice_buf, UBUS_ATTR_OBJID, subscriber->id);
    blob_put_int32(&notice_buf, UBUS_ATTR_TARGET, target->id);
    client_send_notice(subscriber->owner, ubus_wire::header{0, UBUS_MSG_UNSUBSCRIBE, ++subscriber->notice_seq, 0},
                       notice_buf.head);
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
void unlink_subscription(subscription *s, bool tell_owner)
{
    *s->prev_of_target = s->next_of_target;
    if (s->next_of_target)
        s->next_of_target->prev_of_target = s->prev_of_target;
    *s->prev_of_subscriber = s->next_of_subscriber;
    if (s->next_of_subscriber)
        s->next_of_subscriber->prev_of_subscriber = s->prev_of_subscriber;
    object *target = s->target;
    client *holder = s->subscriber->owner;
    holder->subscriptions--;
    if (holder->share)
        holder->share->subscriptions--;
    std::free(s);
    if (tell_owner && !has_subscribers(target))
        send_active(target, false);
}

void put_subscribers(blob_buf *b, const object *target)
{
    void *list = blob_nest_start(b, UBUS_ATTR_SUBSCRIBERS);
    for (const subscription *s = target->subscribers; s; s = s->next_of_target)
        blob_put_int32(b, 0, s->subscriber->id);
    blob_nest_end(b, list);
}

// One forwarded call per subscription, answered by the subscriber to the owner
// like any call (the owner's client id as the header peer).
void forward_notification(client *c, const ubus_wire::message &m, const object *target,
                          ubus_wire::attr_table &tb, bool no_reply)
{
    for (const subscription *s = target->subscribers; s; s = s->next_of_target) {
        blob_buf_init(&notice_buf, 0);
        if (no_reply)
            blob_put_int8(&notice_buf, UBUS_ATTR_NO_REPLY, 1);
        blob_put_int32(&notice_buf, UBUS_ATTR_OBJID, s->subscriber->id);
        blob_put_string(&notice_buf, UBUS_ATTR_METHOD, blob_get_string(tb[UBUS_ATTR_METHOD]));
        blob_put_string(&notice_buf, UBUS_ATTR_USER, c->user);
        blob_put_string(&notice_buf, UBUS_ATTR_GROUP, c->group);
        if (blob_attr *data = tb[UBUS_ATTR_DATA])
            blob_put(&notice_buf, UBUS_ATTR_DATA, blob_data(data), (unsigned int)blob_len(data));
        client *to = s->subscriber->owner;
        client_send(to, ubus_wire::header{0, UBUS_MSG_INVOKE, m.hdr.seq, c->id}, notice_buf.head, -1);
        if (!no_reply)
            pending_add(c, to->id, s->subscriber->id, m.hdr.seq);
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
    if (c->share && (c->subscriptions >= subscriptions_limit ||
                     c->share->subscriptions >= subscriptions_per_user_limit))
        return UBUS_STATUS_NO_MEMORY;

    auto *s = static_cast<subscription *>(std::malloc(sizeof(subscription)));
    if (!s)
        return UBUS_STATUS_NO_MEMORY;
    bool first = !has_subscribers(target);
    s->subscriber = subscriber;
    s->target = target;
    s->next_of_target = target->subscribers;
    s->prev_of_target = &target->subscribers;
    if (target->subscribers)
        target->subscribers->prev_of_target = &s->next_of_target;
    target->subscribers = s;
    s->next_of_subscriber = subscriber->subscribed;
    s->prev_of_subscriber = &subscriber->subscribed;
    if (subscriber->subscribed)
        subscriber->subscribed->prev_of_subscriber = &s->next_of_subscriber;
    subscriber->subscribed = s;
    c->subscriptions++;
    if (c->share)
        c->share->subscriptions++;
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
    // The newest such subscription goes first.
    for (subscription *s = subscriber->subscribed; s; s = s->next_of_subscriber) {
        if (s->target->id == target_id) {
            unlink_subscription(s, true);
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
    // An owner that last heard "active" hears the end, even of a notice
    // that was still waiting for room.
    bool tell_owner = has_subscribers(obj) || obj->active_told;
    while (subscription *s = obj->subscribers) {
        send_unsubscribe(s->subscriber, obj);
        unlink_subscription(s, false);
    }
    forget_due(obj);
    if (tell_owner)
        put_active(obj, false);
    while (subscription *s = obj->subscribed)
        unlink_subscription(s, true);
}

void subscriptions_send_due(client *c)
{
    while (object *obj = c->notices_due) {
        c->notices_due = obj->next_due;
        obj->notice_due = false;
        if (has_subscribers(obj) != obj->active_told)
            put_active(obj, has_subscribers(obj));
    }
}

} // namespace ubusd
