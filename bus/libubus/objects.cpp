// Objects published by this client: registration with the methods' argument
// signatures, removal, and answering the calls the broker forwards.
#include "internal.h"

#include <diag/unique.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace ubus_client {

namespace {

// Keeps the client's own objects in ctx->objects, a tree sorted by the id the broker assigned, and
// uses it to route incoming calls. The tree key points at obj->id itself, so an id may change only
// while the object is outside the tree: publish_object obtains the id first, then remember_object
// files it. process_invoke finds object and method, runs the handler, and ends with a status
// unless the call was deferred or wants no reply. In the request's fd fields, -1 means there is
// nothing to send or close.
bool remember_object(ubus_context *ctx, ubus_object *obj)
{
    obj->avl.key = &obj->id;
    return avl_insert(&ctx->objects, &obj->avl) == 0;
}

void forget_object(ubus_context *ctx, ubus_object *obj)
{
    // The key is nulled below, so a repeated call does nothing instead of deleting a node that is
    // already out.
    if (obj->avl.key)
        avl_delete(&ctx->objects, &obj->avl);
    obj->avl.key = nullptr;
}

// One table per method, one int32 per argument holding its blobmsg type.
bool put_signature(blob_buf *b, const ubus_object_type *type)
{
    // A false return can leave tables open in b; the caller then drops the whole buffer.
    void *sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);
    if (!sig)
        return false;
    for (int i = 0; i < type->n_methods; i++) {
        const ubus_method *m = &type->methods[i];
        void *table = blobmsg_open_table(b, m->name);
        if (!table)
            return false;
        for (int k = 0; k < m->n_policy; k++) {
            // A zero mask publishes all arguments. Otherwise bit k decides: mask 5 (binary 101)
            // keeps arguments 0 and 2 and drops 1.
            if (m->mask && !(m->mask & (1UL << k)))
                continue;
            if (blobmsg_add_u32(b, m->policy[k].name, (uint32_t)m->policy[k].type) != 0)
                return false;
        }
        blobmsg_close_table(b, table);
    }
    blob_nest_end(b, sig);
    return true;
}

// The type id goes into the type, not the object, so that later objects of the same type can be
// registered by number.
void add_object_reply(ubus_request *req, int, blob_attr *msg)
{
    auto *obj = static_cast<ubus_object *>(req->priv);
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(msg, tb);
    if (!tb[UBUS_ATTR_OBJID])
        return;
    obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
        obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
}

void remove_object_reply(ubus_request *req, int, blob_attr *msg)
{
    auto *obj = static_cast<ubus_object *>(req->priv);
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(msg, tb);
    // The broker freed the type with its last object: the next registration
    // must describe it again.
    if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
        obj->type->id = 0;
}

const ubus_method *find_method(const ubus_object *obj, const char *name)
{
    for (int i = 0; i < obj->n_methods; i++) {
        const ubus_method *m = &obj->methods[i];
        // The first match wins and a nameless entry matches everything, so entries after one are
        // not reached.
        if (!m->name || std::strcmp(m->name, name) == 0)
            return m;
    }
    return nullptr;
}

// The connection whose INVOKE a handler is answering right now.
ubus_context *answering;

int send_status(ubus_context *ctx, ubus_request_data *req, int status)
{
    // Static, so its memory serves the next status instead of being freed; blob_buf_init empties
    // it on each call.
    static blob_buf b;
    // The fd leaves req before anything can fail, so it is passed on just once: to send_msg, or
    // closed here when there is no buffer.
    int fd = req->fd;
    req->fd = -1;
    if (blob_buf_init(&b, 0) != 0) {
        if (fd >= 0)
            ::close(fd);
        return UBUS_STATUS_NO_MEMORY;
    }
    blob_put_int32(&b, UBUS_ATTR_STATUS, status);
    blob_put_int32(&b, UBUS_ATTR_OBJID, req->object);
    return send_msg(ctx, UBUS_MSG_STATUS, req->seq, req->peer, b.head, fd);
}

// The method name of the incoming call is handed to cb as the event's name. The call succeeds even
// without a cb.
int event_method_handler(ubus_context *ctx, ubus_object *obj, ubus_request_data *, const char *method,
                         blob_attr *msg)
{
    auto *ev = container_of(obj, ubus_event_handler, obj);
    if (ev->cb)
        ev->cb(ctx, ev, method, msg);
    return UBUS_STATUS_OK;
}

// A nameless method takes every event, whatever its name.
const ubus_method event_method = {nullptr, event_method_handler, 0, 0, nullptr, 0};

} // namespace

int publish_object(ubus_context *ctx, ubus_object *obj)
{
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    // Only an object with both name and type is sent with a path. The first object of a type has
    // type id 0 and sends the full signature; if the broker answers with type 7, the next one
    // sends just 7.
    if (obj->name && obj->type) {
        blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name);
        bool ok = obj->type->id ? blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id) != nullptr
                                : put_signature(&b, obj->type);
        if (!ok) {
            blob_buf_free(&b);
            return UBUS_STATUS_INVALID_ARGUMENT;
        }
    }
    ubus_request req{};
    req.raw_data_cb = add_object_reply;
    req.priv = obj;
    // Cleared first, so that a reply without an id ends as UBUS_STATUS_NO_DATA below instead of
    // passing off an old id as new.
    obj->id = 0;
    int ret = start_request(ctx, &req, UBUS_MSG_ADD_OBJECT, 0, b.head, -1);
    blob_buf_free(&b);
    if (ret != UBUS_STATUS_OK)
        return ret;
    ret = complete_request(ctx, &req, 0);
    if (ret != UBUS_STATUS_OK)
        return ret;
    return obj->id ? UBUS_STATUS_OK : UBUS_STATUS_NO_DATA;
}

int compare_object_ids(const void *k1, const void *k2, void *)
{
    uint32_t a = *static_cast<const uint32_t *>(k1);
    uint32_t b = *static_cast<const uint32_t *>(k2);
    // Compares instead of subtracting: 3 - 0xFFFFFFFE wraps to 5, which would sort the larger id
    // first.
    return a < b ? -1 : a > b;
}

ubus_object *find_object(ubus_context *ctx, uint32_t id)
{
    ubus_object *obj;
    return avl_find_element(&ctx->objects, &id, obj, avl);
}

int publish_objects_again(ubus_context *ctx)
{
    // Every id changes, and with it the order of the tree: take all objects
    // out, publish them, and file them under their new ids.
    unsigned int n = ctx->objects.count;
    // Asking calloc for zero elements may return null, which would look like a lack of memory.
    if (!n)
        return UBUS_STATUS_OK;
    diag::unique_malloc<ubus_object *[]> all(static_cast<ubus_object **>(std::calloc(n, sizeof(ubus_object *))));
    if (!all)
        return UBUS_STATUS_NO_MEMORY;
    unsigned int i = 0;
    ubus_object *obj, *next;
    avl_remove_all_elements(&ctx->objects, obj, avl, next) all[i++] = obj;
    int ret = UBUS_STATUS_OK;
    for (i = 0; i < n; i++) {
        obj = all[i];
        // The new broker knows none of our types: describe them again.
        if (obj->type)
            obj->type->id = 0;
        // After the first failure no further object is sent; the rest get id 0, and that first
        // error is returned.
        if (ret == UBUS_STATUS_OK)
            ret = publish_object(ctx, obj);
        else
            obj->id = 0;
        // Kept also when publishing failed: the next reconnect tries again.
        remember_object(ctx, obj);
    }
    return ret;
}

void process_invoke(ubus_context *ctx, ubus_wire::message &m)
{
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(m.blob, tb);
    if (!tb[UBUS_ATTR_OBJID])
        return; // a status needs the object id; nothing to answer to

    ubus_request_data req{};
    req.object = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    req.peer = m.hdr.peer;
    req.seq = m.hdr.seq;
    req.fd = -1;
    // The fd moves from the message to the request. It is closed after the handler unless
    // ubus_request_get_caller_fd took it.
    req.req_fd = m.fd;
    m.fd = -1;
    // user and group point into the message blob, so they last only as long as it does.
    if (tb[UBUS_ATTR_USER])
        req.acl.user = blob_get_string(tb[UBUS_ATTR_USER]);
    if (tb[UBUS_ATTR_GROUP])
        req.acl.group = blob_get_string(tb[UBUS_ATTR_GROUP]);

    int ret;
    ubus_object *obj = find_object(ctx, req.object);
    const ubus_method *method = nullptr;
    // Checked from object to method to data, so the caller learns the first thing that failed, and
    // no handler runs without a data attribute.
    if (!obj) {
        ret = UBUS_STATUS_NOT_FOUND;
    } else if (!tb[UBUS_ATTR_METHOD]) {
        ret = UBUS_STATUS_INVALID_ARGUMENT;
    } else if (!(method = find_method(obj, blob_get_string(tb[UBUS_ATTR_METHOD])))) {
        ret = UBUS_STATUS_METHOD_NOT_FOUND;
    } else if (!tb[UBUS_ATTR_DATA]) {
        ret = UBUS_STATUS_INVALID_ARGUMENT;
    } else {
        req.acl.object = obj->name;
        // Saved and restored so that a call answered from within a handler leaves the outer call's
        // mark intact.
        ubus_context *outer = answering;
        answering = ctx;
        ret = method->handler ? method->handler(ctx, obj, &req, blob_get_string(tb[UBUS_ATTR_METHOD]),
                                                tb[UBUS_ATTR_DATA])
                              : UBUS_STATUS_NOT_SUPPORTED;
        answering = outer;
    }
    if (req.req_fd >= 0)
        ::close(req.req_fd);
    bool no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
    // No status goes out here, not even for an error. A deferred call's reply fd now belongs to
    // the copy; otherwise it is closed, as nothing will send it. A held reply is flushed because
    // no status follows.
    if (req.deferred || no_reply) {
        if (!req.deferred && req.fd >= 0)
            ::close(req.fd);
        flush_held_reply();
        return;
    }
    send_status(ctx, &req, ret);
}

} // namespace ubus_client

using namespace ubus_client;

extern "C" {

int ubus_add_object(ubus_context *ctx, ubus_object *obj)
{
    int ret = publish_object(ctx, obj);
    if (ret != UBUS_STATUS_OK)
        return ret;
    return remember_object(ctx, obj) ? UBUS_STATUS_OK : UBUS_STATUS_NO_MEMORY;
}

int ubus_remove_object(ubus_context *ctx, ubus_object *obj)
{
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
    ubus_request req{};
    req.raw_data_cb = remove_object_reply;
    req.priv = obj;
    // Gone for this client from now on: the notice that its subscribers are
    // gone, sent while the broker removes it, finds no object to tell.
    forget_object(ctx, obj);
    int ret = start_request(ctx, &req, UBUS_MSG_REMOVE_OBJECT, 0, b.head, -1);
    blob_buf_free(&b);
    if (ret == UBUS_STATUS_OK)
        ret = complete_request(ctx, &req, 0);
    // Back into the tree under its unchanged id, so calls still find the object; the id is cleared
    // only on success.
    if (ret != UBUS_STATUS_OK) {
        remember_object(ctx, obj);
        return ret;
    }
    obj->id = 0;
    stop_auto_subscriber(ctx, obj);
    return UBUS_STATUS_OK;
}

int ubus_send_reply(ubus_context *ctx, ubus_request_data *req, blob_attr *msg)
{
    // A reply is held only while process_invoke runs a handler for this same connection. One sent
    // later for a deferred call, or one that hold_reply declines, goes out directly.
    if (ctx == answering && hold_reply(ctx, req->seq, req->peer, req->object, msg))
        return UBUS_STATUS_OK;
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    blob_put_int32(&b, UBUS_ATTR_OBJID, req->object);
    blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), (unsigned int)blob_len(msg));
    int ret = send_msg(ctx, UBUS_MSG_DATA, req->seq, req->peer, b.head, -1);
    blob_buf_free(&b);
    return ret;
}

void ubus_defer_request(ubus_context *, ubus_request_data *req, ubus_request_data *new_req)
{
    // The copy carries seq, peer, object and the reply fd. It has to be finished with
    // ubus_complete_deferred_request, since process_invoke sends no status for the original.
    std::memcpy(new_req, req, sizeof(*req));
    req->deferred = true;
    // The call's fd stays with the handler that took it, never with the copy.
    new_req->req_fd = -1;
}

void ubus_complete_deferred_request(ubus_context *ctx, ubus_request_data *req, int ret)
{
    send_status(ctx, req, ret);
}

int ubus_request_get_caller_fd(ubus_request_data *req)
{
    int fd = req->req_fd;
    // The caller now owns the fd and must close it; a second call returns -1.
    req->req_fd = -1;
    return fd;
}

void ubus_request_set_fd(ubus_context *, ubus_request_data *req, int fd)
{
    // The request owns its reply fd until the status takes it, so one being replaced is closed
    // here.
    if (req->fd >= 0)
        ::close(req->fd);
    req->fd = fd;
}

int ubus_register_event_handler(ubus_context *ctx, ubus_event_handler *ev, const char *pattern)
{
    ubus_object *obj = &ev->obj;
    if (!pattern)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Only the first pattern publishes the object, so ev->obj.id must be 0 before that. Later
    // patterns reuse it, and a failed register call leaves it published for a retry.
    if (!obj->id) {
        obj->methods = &event_method;
        obj->n_methods = 1;
        int ret = ubus_add_object(ctx, obj);
        if (ret != UBUS_STATUS_OK)
            return ret;
    }
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    blobmsg_add_u32(&b, "object", obj->id);
    blobmsg_add_string(&b, "pattern", pattern);
    int ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "register", b.head, nullptr, nullptr, 0);
    blob_buf_free(&b);
    return ret;
}

int ubus_send_event(ubus_context *ctx, const char *id, blob_attr *data)
{
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    blobmsg_add_string(&b, "id", id);
    // Without data the event still carries an empty table.
    blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "data", data ? blob_data(data) : nullptr,
                      data ? (unsigned int)blob_len(data) : 0);
    int ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "send", b.head, nullptr, nullptr, 0);
    blob_buf_free(&b);
    return ret;
}

} // extern "C"
