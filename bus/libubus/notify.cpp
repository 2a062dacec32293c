// Notifications from an object of this client to its subscribers: the broker
// answers first with the subscriber objects it forwards to, then each of them
// answers like a call.
#include "internal.h"

#include <cstring>

namespace ubus_client {

namespace {

// Tracks a notification that wants answers as a bit mask: bit 0 stands for the broker, bit i for
// the subscriber in id[i]. ubus_notify_async sets bit 0 and sends; process_notify_reply matches
// replies by sequence number and peer, lets the broker's answer replace bit 0 with one bit per
// listed subscriber, and clears those as statuses arrive. With two subscribers answering in order,
// pending goes 1, 6, 4, 0. At 0 the request finishes; ubus_notify waits for that unless its
// timeout is negative.
constexpr uint32_t broker_bit = 1;

void notify_complete(ubus_request *req, int)
{
    auto *n = container_of(req, ubus_notify_request, req);
    // Also after a timeout: completion means "no more answers".
    if (n->complete_cb)
        n->complete_cb(n, 0, 0);
}

void finish(ubus_notify_request *n)
{
    // The overall status is OK whatever the subscribers returned; their own codes went to
    // status_cb.
    n->req.status_code = UBUS_STATUS_OK;
    // From here on process_notify_reply skips the request, so late messages no longer match it.
    n->req.status_msg = true;
    // Nobody waits for it in complete_request: it completes here.
    if (!n->req.blocked)
        finish_async_request(&n->req);
}

// Whatever the broker's status, its answer lists who will answer next (none
// when it refused).
void broker_answered(ubus_notify_request *n, ubus_wire::attr_table &tb)
{
    n->pending &= ~broker_bit;
    int count = 0;
    if (blob_attr *list = tb[UBUS_ATTR_SUBSCRIBERS]) {
        blob_attr *pos;
        size_t rem;
        blob_for_each_attr(pos, list, rem)
        {
            // Subscribers beyond the limit get no slot, so their answers are neither matched nor
            // waited for.
            if (count == UBUS_MAX_NOTIFY_PEERS)
                break;
            if (blob_id(pos) != 0 || blob_len(pos) != sizeof(uint32_t))
                continue;
            // Slots start at 1 because id[0] holds our own object: the first subscriber gets id[1]
            // and mask value 2.
            n->id[++count] = blob_get_u32(pos);
            n->pending |= 1u << count;
        }
    }
    if (!n->pending)
        finish(n);
}

void subscriber_answered(ubus_notify_request *n, int idx, ubus_wire::message &m, ubus_wire::attr_table &tb)
{
    // Data may come several times; only a status ends a subscriber's turn.
    if (m.hdr.type == UBUS_MSG_DATA) {
        if (n->data_cb && tb[UBUS_ATTR_DATA])
            n->data_cb(n, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
        return;
    }
    n->pending &= ~(1u << idx);
    int status = tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS]) : UBUS_STATUS_NO_DATA;
    if (n->status_cb)
        n->status_cb(n, idx, status);
    if (!n->pending)
        finish(n);
}

int send_notify(ubus_context *ctx, ubus_object *obj, const char *type, blob_attr *msg, ubus_notify_request *n)
{
    blob_buf b{};
    if (blob_buf_init(&b, 0) != 0)
        return UBUS_STATUS_NO_MEMORY;
    blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
    blob_put_string(&b, UBUS_ATTR_METHOD, type);
    // The data table is sent even without msg, and is then empty.
    void *data = blob_nest_start(&b, UBUS_ATTR_DATA);
    if (msg)
        blob_put_raw(&b, blob_data(msg), (unsigned int)blob_len(msg));
    blob_nest_end(&b, data);
    if (!n)
        blob_put_int8(&b, UBUS_ATTR_NO_REPLY, 1);

    int ret;
    if (blob_raw_len(b.head) > UBUS_MAX_MSGLEN)
        ret = UBUS_STATUS_INVALID_ARGUMENT;
    else if (n)
        ret = start_request(ctx, &n->req, UBUS_MSG_NOTIFY, obj->id, b.head, -1);
    else
        ret = send_msg(ctx, UBUS_MSG_NOTIFY, ++ctx->request_seq, obj->id, b.head, -1);
    blob_buf_free(&b);
    return ret;
}

} // namespace

bool process_notify_reply(ubus_context *ctx, ubus_wire::message &m)
{
    ubus_request *req;
    list_for_each_entry(req, &ctx->requests, list)
    {
        if (!req->notify || req->seq != m.hdr.seq || req->status_msg)
            continue;
        auto *n = container_of(req, ubus_notify_request, req);
        ubus_wire::attr_table tb;
        ubus_wire::parse_attrs(m.blob, tb);
        // The broker answers under the notifying object's id. Once bit 0 is cleared, anything more
        // from that peer is swallowed.
        if (m.hdr.peer == n->id[0]) {
            if (m.hdr.type == UBUS_MSG_STATUS && (n->pending & broker_bit))
                broker_answered(n, tb);
            return true;
        }
        for (int i = 1; i <= UBUS_MAX_NOTIFY_PEERS; i++) {
            if (n->id[i] == m.hdr.peer && (n->pending & (1u << i))) {
                subscriber_answered(n, i, m, tb);
                // Leave the loop at once: the callbacks or finish may have changed the list it
                // walks.
                return true;
            }
        }
    }
    return false;
}

} // namespace ubus_client

using namespace ubus_client;

extern "C" {

int ubus_notify_async(ubus_context *ctx, ubus_object *obj, const char *type, blob_attr *msg,
                      ubus_notify_request *req)
{
    // Wipes the caller's callbacks too, so data_cb, status_cb and complete_cb have to be set after
    // this call returns.
    std::memset(req, 0, sizeof(*req));
    req->req.notify = true;
    req->req.complete_cb = notify_complete;
    req->id[0] = obj->id;
    req->pending = broker_bit;
    return send_notify(ctx, obj, type, msg, req);
}

int ubus_notify(ubus_context *ctx, ubus_object *obj, const char *type, blob_attr *msg, int timeout)
{
    if (timeout < 0)
        return send_notify(ctx, obj, type, msg, nullptr);
    ubus_notify_request n;
    int ret = ubus_notify_async(ctx, obj, type, msg, &n);
    if (ret != UBUS_STATUS_OK)
        return ret;
    return complete_request(ctx, &n.req, timeout);
}

} // extern "C"
