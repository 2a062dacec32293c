// Client library internals shared by its io, objects and requests parts.
#pragma once

#include "wire.h"

extern "C" {
#include <libubus.h>
}

namespace ubus_client {

// Writing a whole message waits at most this long for room in the socket.
constexpr int send_timeout_ms = 5000;

// Sends one message; a failure means the stream is broken and the
// connection is given up. Returns a bus status.
int send_msg(ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *blob, int fd);

// A short reply sent from inside a handler waits for the STATUS that ends
// the call, so that both leave in one write. hold_reply sends whatever was
// held before and holds the DATA message for (seq, peer); false when it
// holds nothing (a long reply, no memory): send it at once instead. The
// held message goes out with the next message sent, or by
// flush_held_reply.
constexpr size_t hold_reply_max = 4096;
bool hold_reply(ubus_context *ctx, uint16_t seq, uint32_t peer, uint32_t object, const blob_attr *msg);
void flush_held_reply();

// Registers req as waiting for answers addressed (seq, peer) and sends the
// request. Returns a bus status; on failure req is not registered.
int start_request(ubus_context *ctx, ubus_request *req, uint8_t type, uint32_t peer, const blob_attr *blob,
                  int fd);
// Waits until the request's STATUS arrives (or timeout_ms passes; 0 = no
// limit) and returns its status.
int complete_request(ubus_context *ctx, ubus_request *req, int timeout_ms);

// Handles one message from the broker.
void handle_message(ubus_context *ctx, ubus_wire::message &m);
// An INVOKE for one of our objects.
void process_invoke(ubus_context *ctx, ubus_wire::message &m);

// ctx->objects is keyed by the objects' ids.
int compare_object_ids(const void *k1, const void *k2, void *ptr);
ubus_object *find_object(ubus_context *ctx, uint32_t id);
// After a reconnect: every object registered again, under its new id. The
// first failing status; objects are kept either way.
int publish_objects_again(ubus_context *ctx);

// A STATUS or DATA answering a notification; false when it answers no
// notification of ours.
bool process_notify_reply(ubus_context *ctx, ubus_wire::message &m);
// The broker's notices: has-subscribers changes (NOTIFY) and ended
// subscriptions (UNSUBSCRIBE).
void process_subscription_notice(ubus_context *ctx, ubus_wire::message &m);

// Subscribers with a new_obj_cb: start following (listen for new objects,
// subscribe to the existing ones the callback accepts), stop when obj is
// removed, and follow again on a new connection. Bus statuses.
int start_auto_subscriber(ubus_context *ctx, ubus_subscriber *s);
void stop_auto_subscriber(ubus_context *ctx, ubus_object *obj);
int restore_auto_subscriptions(ubus_context *ctx);

void connection_failed(ubus_context *ctx);

// Connects ctx->sock to the broker at path (NULL = default) and takes its
// greeting. 0, UBUS_STATUS_CONNECTION_FAILED (sock.fd is then -1) or
// UBUS_STATUS_UNKNOWN_ERROR for a bad greeting.
int open_connection(ubus_context *ctx, const char *path);
// Closes the connection and drops what was queued on it; ctx stays usable
// for open_connection.
void close_connection(ubus_context *ctx);

// The STATUS of a request nobody waits for synchronously: it leaves the
// list and its complete_cb runs.
void finish_async_request(ubus_request *req);
// The connection is gone: every request handed to the loop completes with
// UBUS_STATUS_TIMEOUT.
void fail_async_requests(ubus_context *ctx);

// Sends ADD_OBJECT for obj again on a new connection (new id; its type is
// described again). A bus status.
int publish_object(ubus_context *ctx, ubus_object *obj);

} // namespace ubus_client
