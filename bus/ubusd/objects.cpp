// Objects, object types and events of the broker: registration, lookup, call
// forwarding, reply forwarding and event delivery.
#include "ubusd.h"

#include "acl.h"

#include <diag/unique.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/blobmsg.h>
}

namespace ubusd {

namespace {

// Both object trees refuse duplicate keys, and link_object does not look at the result of an
// insert. The key must therefore be known to be free beforehand: handle_add_object checks paths
// with find_path and draws ids until find_object finds nothing.
AVL_TREE(objects_by_id, compare_ids, false, nullptr);
AVL_TREE(objects_by_path, avl_strcmp, false, nullptr); // named objects, strcmp order
AVL_TREE(types_by_id, compare_ids, false, nullptr);
event_pattern *patterns; // newest first
// One counter for all event messages whoever receives them, so a single handler sees gaps; it
// wraps after 65535.
uint16_t event_seq;
// Number of the current delivery. deliver_event stamps it on each handler it serves, which spares
// it a list of those already served.
uint32_t delivery_mark;
// Shared by the replies and by deliver_event, which refills it for every handler. A function that
// triggers an event must send its own reply first or start building it afterwards.
blob_buf reply_buf;
// Holds the payload of object_event while deliver_event copies it into reply_buf again and again,
// so the two must stay separate buffers.
blob_buf event_buf;

const char *const object_add_event = "ubus.object.add";
const char *const object_remove_event = "ubus.object.remove";

object *find_object(uint32_t id)
{
    object *o = nullptr;
    return avl_find_element(&objects_by_id, &id, o, by_id);
}

object *find_path(const char *path)
{
    object *o = nullptr;
    return avl_find_element(&objects_by_path, path, o, by_path);
}

// The first named object at or after path in path order, nullptr past the last.
object *first_path_from(const char *path)
{
    object *o = nullptr;
    return avl_find_ge_element(&objects_by_path, path, o, by_path);
}

object *next_path(object *o)
{
    // The tree's nodes form a ring through the list head. Without this test the step past the last
    // object would treat the head as an object.
    if (avl_is_last(&objects_by_path, &o->by_path))
        return nullptr;
    return avl_next_element(o, by_path);
}

object *first_path()
{
    // An empty tree has no first node, and the macro would turn the list head into a bogus object.
    if (avl_is_empty(&objects_by_path))
        return nullptr;
    object *o = nullptr;
    return avl_first_element(&objects_by_path, o, by_path);
}

object_type *find_type(uint32_t id)
{
    object_type *t = nullptr;
    return avl_find_element(&types_by_id, &id, t, by_id);
}

// Expects id, path and owner to be set. The trees keep pointers to the id and the path string
// rather than copies, so neither may change or be freed before unlink_object has run.
void link_object(object *obj)
{
    obj->by_id.key = &obj->id;
    avl_insert(&objects_by_id, &obj->by_id);
    if (obj->path) {
        obj->by_path.key = obj->path;
        avl_insert(&objects_by_path, &obj->by_path);
    }
    client *c = obj->owner;
    obj->next_owned = c->owned;
    // prev_owned holds the address of the pointer that leads here, either the client's head or the
    // previous object's next_owned. That lets unlink_object remove the object without treating the
    // head as a special case.
    obj->prev_owned = &c->owned;
    if (c->owned)
        c->owned->prev_owned = &obj->next_owned;
    c->owned = obj;
}

// Many objects may go at once (a client with hundreds closing): each leaves
// without a walk of the others.
void unlink_object(object *obj)
{
    avl_delete(&objects_by_id, &obj->by_id);
    if (obj->path)
        avl_delete(&objects_by_path, &obj->by_path);
    *obj->prev_owned = obj->next_owned;
    if (obj->next_owned)
        obj->next_owned->prev_owned = obj->prev_owned;
}

// Every method must be a named blobmsg element; anything else and the object
// gets no type at all, as peers of the protocol expect.
bool signature_valid(blob_attr *sig)
{
    // The structure of the whole attribute is checked before the loop takes lengths from its
    // elements. A signature with no elements passes and makes a type without methods.
    if (!ubus_wire::attrs_well_formed(sig))
        return false;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, sig, rem)
    {
        if (!blob_is_extended(pos) || !blobmsg_check_attr(pos, true) || blobmsg_name(pos)[0] == '\0')
            return false;
    }
    return true;
}

// Returns a type with no references yet. The caller has to take the first one, or drop the type as
// handle_add_object does when it fails later.
object_type *create_type(blob_attr *sig)
{
    if (!signature_valid(sig))
        return nullptr;
    auto *t = static_cast<object_type *>(std::calloc(1, sizeof(object_type)));
    if (!t)
        return nullptr;
    t->signature = blob_memdup(sig);
    if (!t->signature) {
        std::free(t);
        return nullptr;
    }
    // Ids are random, so one may already be taken; drawing again keeps the key unique for the
    // insert below.
    do
        t->id = random_id();
    while (find_type(t->id));
    t->by_id.key = &t->id;
    avl_insert(&types_by_id, &t->by_id);
    return t;
}

// Drops one reference; true when the type went with it.
bool type_unref(object_type *t)
{
    if (--t->refs > 0)
        return false;
    avl_delete(&types_by_id, &t->by_id);
    std::free(t->signature);
    std::free(t);
    return true;
}

// The text of a prefix pattern is stored without its '*': "net.*" is kept as "net." and matches
// "net.up" but not "net". A lone "*" becomes the empty prefix, which matches every event.
bool pattern_matches(const event_pattern *p, const char *event)
{
    if (p->prefix)
        return std::strncmp(event, p->text, std::strlen(p->text)) == 0;
    return std::strcmp(event, p->text) == 0;
}

// Delivers an event to every handler with a matching pattern, once per
// handler, never to handlers of the sender (nullptr: the broker itself).
void deliver_event(const client *sender, const char *event, const void *data, size_t data_len)
{
    // A new object starts with mark 0 and the first delivery is number 1, so a fresh handler does
    // not look served already.
    delivery_mark++;
    for (event_pattern *p = patterns; p; p = p->next) {
        object *h = p->handler;
        // A handler registered for both "net.*" and "net.up" is reached twice by this loop for the
        // event "net.up"; the mark set at the first match skips the second.
        if (h->event_mark == delivery_mark || h->owner == sender || !pattern_matches(p, event))
            continue;
        h->event_mark = delivery_mark;
        blob_buf_init(&reply_buf, 0);
        blob_put_int32(&reply_buf, UBUS_ATTR_OBJID, h->id);
        blob_put_string(&reply_buf, UBUS_ATTR_METHOD, event);
        blob_put(&reply_buf, UBUS_ATTR_DATA, data, (unsigned int)data_len);
        client_send(h->owner, ubus_wire::header{0, UBUS_MSG_INVOKE, ++event_seq, 0}, reply_buf.head, -1);
    }
}

// The object needs a path, which both callers check. With no pattern registered nobody could hear
// the event, so it is not even built.
void object_event(const char *event, const object *obj)
{
    if (!patterns)
        return;
    blob_buf_init(&event_buf, 0);
    blobmsg_add_u32(&event_buf, "id", obj->id);
    blobmsg_add_string(&event_buf, "path", obj->path);
    deliver_event(nullptr, event, blob_data(event_buf.head), blob_len(event_buf.head));
}

// Each pattern is in two lists, the global one and its handler's. The handler's list finds them,
// and prev, the address of the pointer to the pattern, takes each out of the global list without a
// walk. The count and bytes charged by register_pattern are given back here.
void drop_patterns_of(object *obj)
{
    client *c = obj->owner;
    while (event_pattern *p = obj->patterns) {
        obj->patterns = p->next_of_handler;
        *p->prev = p->next;
        if (p->next)
            p->next->prev = p->prev;
        c->patterns--;
        if (c->share)
            c->share->pattern_bytes -= p->charge;
        std::free(p);
    }
}

// Unregisters the object; true when its type went with it.
bool destroy_object(object *obj)
{
    subscriptions_drop_object(obj);
    unlink_object(obj);
    // The patterns go before the removal event is sent below. Otherwise an object listening for
    // "ubus.object.remove" would be sent the notice of its own end.
    drop_patterns_of(obj);
    obj->owner->objects--;
    // Measured while the type surely exists, since type_unref may free it. The amount equals what
    // handle_add_object charged, because a type's signature does not change.
    size_t sig = obj->type ? blob_raw_len(obj->type->signature) : 0;
    obj->owner->signature_bytes -= sig;
    if (user_share *share = obj->owner->share) {
        share->signature_bytes -= sig;
        share->objects--;
    }
    // The object can no longer be found by id or path here, but its memory and path must last
    // until the event has been built from them.
    if (obj->path)
        object_event(object_remove_event, obj);
    bool type_gone = obj->type && type_unref(obj->type);
    std::free(obj->path);
    std::free(obj);
    return type_gone;
}

// The signature shows only the methods the caller may call; an object with
// methods of which it may call none is not shown at all.
void send_object_data(client *c, const ubus_wire::header &req, const object *obj)
{
    // Relies on obj->type being set, which report_object checks. A first pass counts the methods
    // to show, so that nothing is built for an object that stays hidden. An object whose type has
    // no methods counts 0 of 0 and is shown.
    blob_attr *sig = obj->type->signature;
    blob_attr *pos;
    size_t rem;
    size_t methods = 0;
    size_t shown = 0;
    blob_for_each_attr(pos, sig, rem)
    {
        methods++;
        shown += acl_allows(c, acl_op::lookup, obj->path, blobmsg_name(pos));
    }
    if (methods > 0 && shown == 0)
        return;
    blob_buf_init(&reply_buf, 0);
    blob_put_string(&reply_buf, UBUS_ATTR_OBJPATH, obj->path);
    blob_put_int32(&reply_buf, UBUS_ATTR_OBJID, obj->id);
    blob_put_int32(&reply_buf, UBUS_ATTR_OBJTYPE, obj->type->id);
    // With all methods allowed the stored signature goes out in one piece. With, say, 2 of 3
    // allowed, the other branch asks again for each method and copies the two elements whole, name
    // and arguments included.
    if (shown == methods) {
        blob_put(&reply_buf, UBUS_ATTR_SIGNATURE, blob_data(sig), (unsigned int)blob_len(sig));
    } else {
        void *start = blob_nest_start(&reply_buf, UBUS_ATTR_SIGNATURE);
        blob_for_each_attr(pos, sig, rem)
        {
            if (acl_allows(c, acl_op::lookup, obj->path, blobmsg_name(pos)))
                blob_put_raw(&reply_buf, pos, (unsigned int)blob_raw_len(pos));
        }
        blob_nest_end(&reply_buf, start);
    }
    client_send(c, ubus_wire::header{0, UBUS_MSG_DATA, req.seq, req.peer}, reply_buf.head, -1);
}

// Typeless objects are never listed.
void report_object(client *c, const ubus_wire::header &req, const object *obj)
{
    if (obj->type)
        send_object_data(c, req, obj);
}

// The enumerators index both the policy and the parsed table, so their order must follow the
// entries below.
enum { EV_REG_OBJECT, EV_REG_PATTERN, __EV_REG_MAX };
const blobmsg_policy register_policy[__EV_REG_MAX] = {
    {"object", BLOBMSG_TYPE_INT32},
    {"pattern", BLOBMSG_TYPE_STRING},
};

enum { EV_SEND_ID, EV_SEND_DATA, __EV_SEND_MAX };
const blobmsg_policy send_policy[__EV_SEND_MAX] = {
    {"id", BLOBMSG_TYPE_STRING},
    {"data", BLOBMSG_TYPE_TABLE},
};

// Ties a pattern to one of the client's own objects, which then receives matching events as calls.
// An unknown object is reported as not found before ownership and access rules are looked at.
int register_pattern(client *c, blob_attr *data)
{
    blob_attr *tb[__EV_REG_MAX] = {};
    blobmsg_parse(register_policy, __EV_REG_MAX, tb, blob_data(data), (unsigned int)blob_len(data));
    // blobmsg_parse leaves an entry null when the field is absent or has another type, so both
    // cases end here.
    if (!tb[EV_REG_OBJECT] || !tb[EV_REG_PATTERN])
        return UBUS_STATUS_INVALID_ARGUMENT;
    object *handler = find_object(blobmsg_get_u32(tb[EV_REG_OBJECT]));
    if (!handler)
        return UBUS_STATUS_NOT_FOUND;
    const char *text = blobmsg_get_string(tb[EV_REG_PATTERN]);
    if (handler->owner != c || !acl_allows(c, acl_op::listen, text, nullptr))
        return UBUS_STATUS_PERMISSION_DENIED;

    size_t len = std::strlen(text);
    // The text lives in the same allocation, behind the struct. "net.*" has length 5 and is
    // charged the struct plus 6 bytes. The figure is kept in the pattern, so that the release
    // gives back the same amount although the '*' is cut off.
    size_t charge = sizeof(event_pattern) + len + 1;
    // Checked before anything is allocated or linked. Clients without a share are held to neither
    // limit.
    if (c->share && (c->patterns >= patterns_limit || c->share->pattern_bytes + charge > pattern_bytes_per_user_limit))
        return UBUS_STATUS_NO_MEMORY;
    auto *p = static_cast<event_pattern *>(std::malloc(charge));
    if (!p)
        return UBUS_STATUS_NO_MEMORY;
    p->handler = handler;
    p->charge = charge;
    p->prefix = len > 0 && text[len - 1] == '*';
    std::memcpy(p->text, text, len + 1);
    if (p->prefix)
        p->text[len - 1] = '\0';
    // Linked at the head of the global list; the former first pattern must now point back to this
    // one's next field.
    p->next = patterns;
    p->prev = &patterns;
    if (patterns)
        patterns->prev = &p->next;
    patterns = p;
    p->next_of_handler = handler->patterns;
    handler->patterns = p;
    c->patterns++;
    if (c->share)
        c->share->pattern_bytes += charge;
    return UBUS_STATUS_OK;
}

// The client is passed on as the sender, so its own handlers do not hear the event.
int send_event(client *c, blob_attr *data)
{
    blob_attr *tb[__EV_SEND_MAX] = {};
    blobmsg_parse(send_policy, __EV_SEND_MAX, tb, blob_data(data), (unsigned int)blob_len(data));
    if (!tb[EV_SEND_ID] || !tb[EV_SEND_DATA])
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (!acl_allows(c, acl_op::send, blobmsg_get_string(tb[EV_SEND_ID]), nullptr))
        return UBUS_STATUS_PERMISSION_DENIED;
    // The table's content is handed over without its name and header; deliver_event wraps it as
    // the DATA attribute of each call.
    deliver_event(c, blobmsg_get_string(tb[EV_SEND_ID]), blobmsg_data(tb[EV_SEND_DATA]),
                  blobmsg_data_len(tb[EV_SEND_DATA]));
    return UBUS_STATUS_OK;
}

// The broker's own event object.
int invoke_event_object(client *c, const char *method, blob_attr *data)
{
    // Refused whatever the method is, so that both functions below can use data without a test.
    if (!data)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (std::strcmp(method, "register") == 0)
        return register_pattern(c, data);
    if (std::strcmp(method, "send") == 0)
        return send_event(c, data);
    return UBUS_STATUS_INVALID_COMMAND;
}

// Lists from obj on. A client whose socket is full gets the rest once it
// has read what is queued (nothing is dropped from a listing): -1 then. One
// listing per client waits at a time; another one meanwhile runs through.
int list_from(client *c, const ubus_wire::header &req, object *obj, bool may_pause)
{
    for (; obj; obj = next_path(obj)) {
        // Tested before each object, so a listing can stop anywhere, also before its first object.
        // tx_head is set while output is still queued for the client.
        if (c->tx_head && may_pause) {
            // The path saved is that of the object not reported yet, so resuming neither repeats
            // nor skips one. It is a copy because the object may be gone by then.
            char *resume = strdup(obj->path);
            if (!resume)
                return UBUS_STATUS_NO_MEMORY;
            std::free(c->lookup_resume);
            c->lookup_resume = resume;
            c->lookup_req = req;
            return -1;
        }
        report_object(c, req, obj);
    }
    return UBUS_STATUS_OK;
}

// Every object is charged its signature, created or shared, so that what
// a client is charged is what it released when its objects go.
bool within_object_limits(const client *c, const blob_attr *signature)
{
    // Root is exempt from these limits, though handle_add_object still counts its objects and
    // signatures.
    if (c->uid == 0)
        return true;
    size_t len = signature ? blob_raw_len(signature) : 0;
    // Counts must be below their limit as one object is about to be added, while sums already
    // include the new signature and may reach theirs. With a limit of 10 objects, the tenth is
    // accepted at a count of 9 and the eleventh is refused.
    return c->objects < objects_limit && len <= signature_limit &&
           c->signature_bytes + len <= signatures_total_limit &&
           (!c->share || (c->share->objects < objects_per_user_limit &&
                          c->share->signature_bytes + len <= signatures_per_user_limit));
}

} // namespace

object *object_by_id(uint32_t id) { return find_object(id); }

// Carries on a listing that list_from paused; without one waiting it does nothing.
void lookup_resume(client *c)
{
    char *resume = c->lookup_resume;
    if (!resume)
        return;
    // Cleared first, since list_from may pause again and store a new path here.
    c->lookup_resume = nullptr;
    // Where it stopped, or what follows if that object went meanwhile.
    object *obj = first_path_from(resume);
    std::free(resume);
    int ret = list_from(c, c->lookup_req, obj, true);
    // The lookup got no status when it paused, so the one that ends it is sent from here. On -1
    // the listing has paused again and the status must keep waiting.
    if (ret >= 0)
        send_status(c, c->lookup_req, ret);
}

int handle_lookup(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb)
{
    // A client has room for one paused listing. While one waits, this one may not pause, or it
    // would overwrite the saved path and request of the other.
    if (!tb[UBUS_ATTR_OBJPATH])
        return list_from(c, m.hdr, first_path(), !c->lookup_resume);
    const char *path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
    size_t len = std::strlen(path);
    if (len == 0)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (path[len - 1] != '*') {
        object *o = find_path(path);
        if (!o)
            return UBUS_STATUS_NOT_FOUND;
        // An object without a type, or without a method the client may call, yields no data, yet
        // the status is still OK.
        report_object(c, m.hdr, o);
        return UBUS_STATUS_OK;
    }
    // Paths that start with the prefix follow each other in path order.
    diag::unique_malloc<char[]> prefix(strndup(path, len - 1));
    if (!prefix)
        return UBUS_STATUS_NO_MEMORY;
    bool found = false;
    // For "net*" the prefix is "net": the walk starts at the first path not below it and ends at
    // the first that does not begin with it. For "*" the prefix is empty and every named object
    // matches.
    for (object *o = first_path_from(prefix.get()); o && std::strncmp(o->path, prefix.get(), len - 1) == 0;
         o = next_path(o)) {
        found = true;
        report_object(c, m.hdr, o);
    }
    return found ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND;
}

// Checks everything that can be refused before it creates anything. What can still fail afterwards
// is memory, and that path undoes a type made here. Counters and trees are touched once nothing
// can fail any more.
int handle_add_object(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb)
{
    const char *path = tb[UBUS_ATTR_OBJPATH] ? blob_get_string(tb[UBUS_ATTR_OBJPATH]) : nullptr;
    // A forbidden, an empty and an already used path all get the same status. A missing path is
    // fine and makes a nameless object.
    if (path && (!acl_allows(c, acl_op::publish, path, nullptr) || path[0] == '\0' || find_path(path)))
        return UBUS_STATUS_INVALID_ARGUMENT;

    object_type *type = nullptr;
    bool type_created = false;
    // A type id refers to an existing type and takes precedence: a signature sent along with it is
    // ignored.
    if (tb[UBUS_ATTR_OBJTYPE]) {
        type = find_type(blob_get_u32(tb[UBUS_ATTR_OBJTYPE]));
        if (!type)
            return UBUS_STATUS_INVALID_ARGUMENT;
    }
    if (!within_object_limits(c, type ? type->signature : tb[UBUS_ATTR_SIGNATURE]))
        return UBUS_STATUS_NO_MEMORY;
    // A signature that create_type refuses does not fail the request. The object is registered
    // without a type and then never appears in lookups.
    if (!type && tb[UBUS_ATTR_SIGNATURE]) {
        type = create_type(tb[UBUS_ATTR_SIGNATURE]);
        type_created = type != nullptr;
    }

    // Zeroed memory matters: the pattern list must start empty and the event mark at 0.
    auto *obj = static_cast<object *>(std::calloc(1, sizeof(object)));
    char *path_copy = path ? strdup(path) : nullptr;
    if (!obj || (path && !path_copy)) {
        std::free(obj);
        std::free(path_copy);
        if (type_created) {
            // The new type has no reference yet, so it gets one for type_unref to drop, which
            // removes it from the tree and frees it.
            type->refs = 1;
            type_unref(type);
        }
        return UBUS_STATUS_NO_MEMORY;
    }
    do
        obj->id = random_id();
    while (find_object(obj->id));
    obj->path = path_copy;
    obj->owner = c;
    obj->type = type;
    c->objects++;
    if (c->share)
        c->share->objects++;
    if (type) {
        // The object's own reference. destroy_object drops it and takes back the same charges.
        type->refs++;
        c->signature_bytes += blob_raw_len(type->signature);
        if (c->share)
            c->share->signature_bytes += blob_raw_len(type->signature);
    }
    link_object(obj);
    // Announced before the reply is built, because delivering the event refills reply_buf.
    if (obj->path)
        object_event(object_add_event, obj);

    blob_buf_init(&reply_buf, 0);
    blob_put_int32(&reply_buf, UBUS_ATTR_OBJID, obj->id);
    // The type id is reported when this request created the type; a client that named an existing
    // one already knows it.
    if (type_created)
        blob_put_int32(&reply_buf, UBUS_ATTR_OBJTYPE, type->id);
    client_send(c, ubus_wire::header{0, UBUS_MSG_DATA, m.hdr.seq, m.hdr.peer}, reply_buf.head, -1);
    return UBUS_STATUS_OK;
}

int handle_remove_object(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb)
{
    if (!tb[UBUS_ATTR_OBJID])
        return UBUS_STATUS_INVALID_ARGUMENT;
    object *obj = find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
    if (!obj)
        return UBUS_STATUS_NOT_FOUND;
    if (obj->owner != c)
        return UBUS_STATUS_PERMISSION_DENIED;
    // The owner's answer comes first; the notices of the removal follow it.
    blob_buf_init(&reply_buf, 0);
    blob_put_int32(&reply_buf, UBUS_ATTR_OBJID, obj->id);
    // One reference left means this object is the type's last user, so destroy_object below will
    // free the type and the client is told its id. It must be read now, while both still exist.
    if (obj->type && obj->type->refs == 1)
        blob_put_int32(&reply_buf, UBUS_ATTR_OBJTYPE, obj->type->id);
    client_send(c, ubus_wire::header{0, UBUS_MSG_DATA, m.hdr.seq, m.hdr.peer}, reply_buf.head, -1);
    destroy_object(obj);
    return UBUS_STATUS_OK;
}

// Calls to the broker's own objects are answered here. Others are forwarded to the owner, and -1
// means that no status is due now: the answer arrives later through handle_reply.
int handle_invoke(client *c, ubus_wire::message &m, ubus_wire::attr_table &tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD])
        return UBUS_STATUS_INVALID_ARGUMENT;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    const char *method = blob_get_string(tb[UBUS_ATTR_METHOD]);
    if (id == UBUS_SYSTEM_OBJECT_EVENT)
        return invoke_event_object(c, method, tb[UBUS_ATTR_DATA]);
    if (id == UBUS_SYSTEM_OBJECT_ACL)
        return acl_query(c, m.hdr, method);
    if (id == UBUS_SYSTEM_OBJECT_MONITOR)
        return monitor_invoke(c, method);
    // The remaining ids of the reserved range are refused without a search of the registered
    // objects.
    if (id < UBUS_SYSTEM_OBJECT_MAX)
        return UBUS_STATUS_NOT_FOUND;
    object *obj = find_object(id);
    if (!obj)
        return UBUS_STATUS_NOT_FOUND;
    if (!acl_allows(c, acl_op::invoke, obj->path, method))
        return UBUS_STATUS_PERMISSION_DENIED;

    blob_buf_init(&reply_buf, 0);
    blob_put_int32(&reply_buf, UBUS_ATTR_OBJID, id);
    blob_put_string(&reply_buf, UBUS_ATTR_METHOD, method);
    blob_put_string(&reply_buf, UBUS_ATTR_USER, c->user);
    blob_put_string(&reply_buf, UBUS_ATTR_GROUP, c->group);
    if (blob_attr *data = tb[UBUS_ATTR_DATA])
        blob_put(&reply_buf, UBUS_ATTR_DATA, blob_data(data), (unsigned int)blob_len(data));
    int fd = m.fd;
    // The descriptor now travels with the forwarded call. Taking it out of the message keeps it
    // from having two holders.
    m.fd = -1;
    // An owner that cannot take the call: its caller hears so at once.
    int ret = client_offer(obj->owner, ubus_wire::header{0, UBUS_MSG_INVOKE, m.hdr.seq, c->id}, reply_buf.head, fd);
    if (ret != UBUS_STATUS_OK)
        return ret;
    // Noted once the owner has accepted the call. These are the values handle_reply compares:
    // caller, owner, object and sequence number. The caller's id also went out as the peer in the
    // header, which is how the reply finds its way back.
    pending_add(c, obj->owner->id, id, m.hdr.seq);
    return -1;
}

// Forwards DATA and STATUS messages from an object's owner to the caller. Whatever does not fit is
// dropped silently, as the function has no status to return.
void handle_reply(client *c, ubus_wire::message &m, ubus_wire::attr_table &tb)
{
    bool is_status = m.hdr.type == UBUS_MSG_STATUS;
    if (!tb[UBUS_ATTR_OBJID] || !tb[is_status ? UBUS_ATTR_STATUS : UBUS_ATTR_DATA])
        return;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    object *obj = find_object(id);
    // A client can answer for its own objects and no others.
    if (!obj || obj->owner != c)
        return;
    client *caller = client_find(m.hdr.peer);
    // Only answers to a call the caller made of this owner, and not answered
    // yet, reach it: a client id alone opens no one's queue.
    if (!caller || !pending_match(caller, c->id, id, m.hdr.seq, is_status))
        return;
    int fd = -1;
    // A descriptor is passed on with the closing status alone; one attached to DATA stays in the
    // message.
    if (is_status) {
        fd = m.fd;
        m.fd = -1;
    }
    // The body goes on unchanged. The header's peer, which named the caller on the way in, now
    // carries the id of the answering object.
    client_send(caller, ubus_wire::header{m.hdr.version, m.hdr.type, m.hdr.seq, id}, m.blob, fd);
}

void broker_event(const char *event, const void *data, size_t data_len)
{
    deliver_event(nullptr, event, data, data_len);
}

// Nameless objects go first, newest first, then the named ones in path
// order, as listeners of ubus.object.remove have always heard them.
void objects_release_client(client *c)
{
    // next is read before destroy_object frees o.
    for (object *o = c->owned, *next; o; o = next) {
        next = o->next_owned;
        if (!o->path)
            destroy_object(o);
    }
    // After the loop above the remaining objects all have a path, so the comparison below can use
    // it untested. n may be 0; then there is nothing to sort or destroy, whatever malloc returns.
    int n = 0;
    for (object *o = c->owned; o; o = o->next_owned)
        n++;
    // The order is fixed in an array first, since destroying objects changes the owned list.
    diag::unique_malloc<object *[]> sorted(static_cast<object **>(std::malloc(sizeof(object *) * (size_t)n)));
    if (sorted) {
        int i = 0;
        for (object *o = c->owned; o; o = o->next_owned)
            sorted[i++] = o;
        std::qsort(sorted.get(), (size_t)n, sizeof(object *), [](const void *a, const void *b) {
            return std::strcmp((*static_cast<object *const *>(a))->path, (*static_cast<object *const *>(b))->path);
        });
        for (i = 0; i < n; i++)
            destroy_object(sorted[i]);
    }
    // Out of memory: in the order they are held.
    while (c->owned)
        destroy_object(c->owned);
}

} // namespace ubusd
