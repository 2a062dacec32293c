// Requests to the broker and to other clients' objects: lookups and calls.
#include "internal.h"

#include <cstdio>
#include <unistd.h>

using namespace ubus_client;

namespace {

// Turns lookups and method calls into requests that block until they complete. lookup_request
// sends the query and has each reply passed to lookup_reply, which unpacks it for the user's
// handler, or to lookup_id_reply, which keeps only the id. The request, and the lookup_ctx its
// priv points to, live on the stack, so they must not be used after complete_request returns.
struct lookup_ctx {
    ubus_lookup_handler_t cb;
    void *priv;
};

void lookup_reply(ubus_request *req, int, blob_attr *msg)
{
    auto *l = static_cast<lookup_ctx *>(req->priv);
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(msg, tb);
    // An answer without id, path or type is skipped silently; the signature is optional and may be
    // null.
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH] || !tb[UBUS_ATTR_OBJTYPE])
        return;
    // obj and its path, which points into the message, are meant for the callback only: it must
    // copy what it wants to keep.
    ubus_object_data obj{};
    obj.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    obj.type_id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
    obj.path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
    obj.signature = tb[UBUS_ATTR_SIGNATURE];
    l->cb(req->ctx, &obj, l->priv);
}

void lookup_id_reply(ubus_request *req, int, blob_attr *msg)
{
    ubus_wire::attr_table tb;
    ubus_wire::parse_attrs(msg, tb);
    // Several answers overwrite each other, so the last one stays; without one the caller's id is
    // unchanged.
    if (tb[UBUS_ATTR_OBJID])
        *static_cast<uint32_t *>(req->priv) = blob_get_u32(tb[UBUS_ATTR_OBJID]);
}

int lookup_request(ubus_context *ctx, const char *path, ubus_data_handler_t cb, void *priv)
{
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    if (path)
        blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
    ubus_request req{};
    req.raw_data_cb = cb;
    req.priv = priv;
    int ret = start_request(ctx, &req, UBUS_MSG_LOOKUP, 0, b.head, -1);
    blob_buf_free(&b);
    if (ret != UBUS_STATUS_OK)
        return ret;
    return complete_request(ctx, &req, 0);
}

} // namespace

extern "C" {

const char *ubus_strerror(int error)
{
    static const char *const texts[] = {
        "Success",
        "Invalid command",
        "Invalid argument",
        "Method not found",
        "Not found",
        "No response",
        "Permission denied",
        "Request timed out",
        "Operation not supported",
        "Unknown error",
        "Connection failed",
        "Out of memory",
        "Parsing message data failed",
        "System error",
    };
    // Shared by all calls: the next unknown code overwrites the text returned before.
    static char unknown[32];
    // The code is the index, so the texts must stay in status order: 4 gives "Not found", while 14
    // is past the end.
    if (error >= 0 && error < (int)ARRAY_SIZE(texts))
        return texts[error];
    std::snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
    return unknown;
}

int ubus_lookup(ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv)
{
    lookup_ctx l{cb, priv};
    return lookup_request(ctx, path, lookup_reply, &l);
}

int ubus_lookup_id(ubus_context *ctx, const char *path, uint32_t *id)
{
    return lookup_request(ctx, path, lookup_id_reply, id);
}

int ubus_invoke_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                   ubus_data_handler_t cb, void *priv, int timeout, int fd)
{
    // Left unset for the async call to fill in; cb and priv therefore go in afterwards, before
    // complete_request waits for the replies.
    ubus_request req;
    int ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
    if (ret != UBUS_STATUS_OK)
        return ret;
    req.data_cb = cb;
    req.priv = priv;
    return complete_request(ctx, &req, timeout);
}

int ubus_invoke(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg, ubus_data_handler_t cb,
                void *priv, int timeout)
{
    return ubus_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}

} // extern "C"
