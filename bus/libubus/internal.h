// Client library internals shared by its io, objects and requests parts.
#pragma once

#include "wire.h"

extern "C" {
#include <libubus.h>
}

namespace ubus_client {

// Sends one message (taking fd). Returns a bus status: 0 once it is written
// or queued, UBUS_STATUS_NO_MEMORY when the queue has no room for it (the
// connection stays), UBUS_STATUS_CONNECTION_FAILED when the stream broke
// (the connection is given up).
int send_msg(ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *blob, int fd);

// --- the queue of what the socket has not taken (outbox.cpp) ---

// Bytes that may wait for the broker: as much as the broker lets wait for
// one client. A message that finds the queue empty is always taken.
constexpr size_t outbox_limit = 1024 * 1024;
// How long closing a connection waits for the broker to take what waits.
constexpr int outbox_close_wait_ms = 1000;
// Writes or queues the messages (in one write while nothing waits), fd
// riding on the first byte; takes fd. A status as send_msg's.
int outbox_send(ubus_context *ctx, const ubus_wire::outgoing *msgs, int n, int fd);
// Writes what the socket takes of the queue; false when the connection broke
// (it is given up).
bool outbox_flush(ubus_context *ctx);
bool outbox_waiting(const ubus_context *ctx);
// Waits at most timeout_ms for the queue to be written.
void outbox_drain(ubus_context *ctx, int timeout_ms);
// Drops what waits (a connection that is gone or being replaced).
void outbox_discard(ubus_context *ctx);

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
