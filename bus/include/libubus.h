/* Client library of the bus: connection, objects, requests and events. */
#ifndef __LIBUBUS_H
#define __LIBUBUS_H

#include <stdbool.h>
#include <stdint.h>
#include <stdarg.h>
#include <stddef.h>
#include <signal.h>

#include "ubusmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the guard: the libubox headers have none of their own. */
#include <libubox/avl.h>
#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/utils.h>

#define UBUS_DEFAULT_SOCKET "/var/run/ubus/ubus.sock"

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;
struct ubus_event_handler;
struct ubus_tx_chunk;

typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv);
typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req, const char *method, struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_event_handler_t)(struct ubus_context *ctx, struct ubus_event_handler *ev,
				     const char *type, struct blob_attr *msg);
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);
typedef void (*ubus_fd_handler_t)(struct ubus_request *req, int fd);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);

#define UBUS_OBJECT_TYPE(_name, _methods)		\
	{						\
		.name = _name,				\
		.id = 0,				\
		.methods = _methods,			\
		.n_methods = ARRAY_SIZE(_methods)	\
	}

#define UBUS_METHOD(_name, _handler, _policy)		\
	{						\
		.name = _name,				\
		.handler = _handler,			\
		.mask = 0,				\
		.tags = 0,				\
		.policy = _policy,			\
		.n_policy = ARRAY_SIZE(_policy)		\
	}

#define UBUS_METHOD_NOARG(_name, _handler)		\
	{						\
		.name = _name,				\
		.handler = _handler,			\
		.mask = 0,				\
		.tags = 0,				\
		.policy = NULL,				\
		.n_policy = 0				\
	}

/*
 * Method tags and the tag/mask forms of the method macros. Tags are for the
 * program's own use (an access layer may filter on them) and never reach the
 * wire; a non-zero mask keeps policy entry i in the advertised signature only
 * when bit i is set.
 */
#define UBUS_TAG_STATUS		(1ul << 0)
#define UBUS_TAG_ADMIN		(1ul << 1)
#define UBUS_TAG_PRIVATE	(1ul << 2)

#define UBUS_METHOD_TAG(_name, _handler, _policy, _tags)	\
	{						\
		.name = _name,				\
		.handler = _handler,			\
		.mask = 0,				\
		.tags = _tags,				\
		.policy = _policy,			\
		.n_policy = ARRAY_SIZE(_policy)		\
	}

#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask)	\
	{						\
		.name = _name,				\
		.handler = _handler,			\
		.mask = _mask,				\
		.tags = 0,				\
		.policy = _policy,			\
		.n_policy = ARRAY_SIZE(_policy)		\
	}

#define UBUS_METHOD_TAG_NOARG(_name, _handler, _tags)	\
	{						\
		.name = _name,				\
		.handler = _handler,			\
		.mask = 0,				\
		.tags = _tags,				\
		.policy = NULL,				\
		.n_policy = 0				\
	}

#define UBUS_CLIENT_ID_CHANNEL	1
#define UBUS_MSG_CHUNK_SIZE	65536

struct ubus_method {
	const char *name;
	ubus_handler_t handler;

	unsigned long mask;
	unsigned long tags;
	const struct blobmsg_policy *policy;
	int n_policy;
};

struct ubus_object_type {
	const char *name;
	uint32_t id;

	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_object {
	struct avl_node avl;

	const char *name;
	uint32_t id;

	const char *path;
	struct ubus_object_type *type;

	ubus_state_handler_t subscribe_cb;
	bool has_subscribers;

	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_event_handler {
	struct ubus_object obj;

	ubus_event_handler_t cb;
};

/*
 * What the library has read from its connection and not handed out yet. One
 * read fills buf with whatever the socket holds, and every complete message
 * is taken from there; a message longer than buf goes on with reads straight
 * into its own allocation (head, body). A descriptor stays with the message
 * it came with: fd_at is the stream offset of that message's first byte.
 */
struct ubus_rx_state {
	uint8_t buf[4096];
	uint32_t start;		/* first byte not taken yet */
	uint32_t end;		/* past the last byte read */
	uint32_t pos;		/* stream offset of the first message not taken */
	uint8_t head[8];
	uint8_t *body;
	uint32_t body_len;
	uint32_t body_have;
	uint32_t body_room;	/* allocated: grows with what arrives */
	int fd[2];
	uint32_t fd_at[2];
};

struct ubus_msghdr_buf {
	struct ubus_msghdr hdr;
	struct blob_attr *data;
};

struct ubus_context {
	struct list_head requests;
	struct avl_tree objects;	/* registered objects by id, for dispatching INVOKE */
	struct list_head pending;	/* messages that arrived while a call was waiting */

	struct uloop_fd sock;
	struct uloop_timeout pending_timer;

	uint32_t local_id;
	uint16_t request_seq;
	bool cancel_poll;
	int stack_depth;

	void (*connection_lost)(struct ubus_context *ctx);
	/* Called with each copy of the bus traffic once ubus_monitor_start succeeded. */
	void (*monitor_cb)(struct ubus_context *ctx, uint32_t seq, struct blob_attr *data);

	/* Unused here: messages are received into rx below. */
	struct ubus_msghdr_buf msgbuf;
	uint32_t msgbuf_data_len;
	int msgbuf_reduction_counter;

	union {
		struct {
			/* subscribers that follow new objects by name */
			struct list_head auto_subscribers;
			struct ubus_event_handler auto_subscribe_event_handler;
		};
		struct {
			/* client-to-client channels: not offered */
			ubus_handler_t request_handler;
		};
	};

	struct ubus_rx_state rx;
	bool broken;	/* the stream failed; connection_lost has run */

	/* What the socket has not taken yet, oldest first: written as the loop
	 * (or a wait for an answer) finds room, never waited for. */
	struct ubus_tx_chunk *tx_head;
	struct ubus_tx_chunk *tx_tail;
	size_t tx_bytes;
};

struct ubus_object_data {
	uint32_t id;
	uint32_t type_id;
	const char *path;
	struct blob_attr *signature;
};

struct ubus_acl_key {
	const char *user;
	const char *group;
	const char *object;
};

struct ubus_request_data {
	uint32_t object;
	uint32_t peer;
	uint16_t seq;

	struct ubus_acl_key acl;

	/* internal use */
	bool deferred;
	int fd;
	int req_fd; /* fd that came with the call */
};

struct ubus_request {
	struct list_head list;
	struct list_head pending;

	int status_code;
	bool status_msg;
	bool blocked;
	bool cancelled;
	bool notify;	/* a ubus_notify_request: answered by the broker, then by each subscriber */

	uint32_t peer;
	uint16_t seq;

	ubus_data_handler_t raw_data_cb;
	ubus_data_handler_t data_cb;
	ubus_fd_handler_t fd_cb;
	ubus_complete_handler_t complete_cb;

	int fd;

	struct ubus_context *ctx;
	void *priv;
};

/* NULL path: the default socket. Returns NULL when the broker cannot be reached. */
struct ubus_context *ubus_connect(const char *path);
void ubus_free(struct ubus_context *ctx);

/* Reads and dispatches what the broker sent; the loop callback of ctx->sock. */
void ubus_handle_event(struct ubus_context *ctx);

static inline void ubus_add_uloop(struct ubus_context *ctx)
{
	uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

const char *ubus_strerror(int error);

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* Synchronous call; timeout in milliseconds, 0 = wait for the answer however long it takes. */
int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
		ubus_data_handler_t cb, void *priv, int timeout);
/* As ubus_invoke, handing fd (or -1) to the object's owner; the library closes it. */
int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
		   ubus_data_handler_t cb, void *priv, int timeout, int fd);

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg);

/* Answer a call later, outside its handler, with ubus_complete_deferred_request. */
void ubus_defer_request(struct ubus_context *ctx, struct ubus_request_data *req,
			struct ubus_request_data *new_req);
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req, int ret);

/* The fd a caller passed with the call; the handler owns it once taken. -1 when none. */
int ubus_request_get_caller_fd(struct ubus_request_data *req);
/* Sends fd to the caller with the final status; the library closes it. */
void ubus_request_set_fd(struct ubus_context *ctx, struct ubus_request_data *req, int fd);

/*
 * Connecting in place, reconnecting, automatic (re)connection, shutdown and
 * asynchronous calls.
 */
typedef void (*ubus_connect_handler_t)(struct ubus_context *ctx);

struct ubus_auto_conn {
	struct ubus_context ctx;
	struct uloop_timeout timer;
	const char *path;
	ubus_connect_handler_t cb;
};

/* Sets up an embedded context (NULL path: the default socket). 0, or -1. */
int ubus_connect_ctx(struct ubus_context *ctx, const char *path);
/*
 * Replaces the connection and publishes every object again (new ids). 0,
 * UBUS_STATUS_CONNECTION_FAILED when the socket cannot be connected (sock.fd
 * is then -1), UBUS_STATUS_UNKNOWN_ERROR when the greeting is wrong.
 */
int ubus_reconnect(struct ubus_context *ctx, const char *path);
/*
 * Connects now or retries every second until it works, then calls conn->cb
 * once; after a lost connection it reconnects the same way without calling
 * cb again. The caller fills path and cb first.
 */
void ubus_auto_connect(struct ubus_auto_conn *conn);
/* Closes the connection and frees its buffers, but not ctx itself. */
void ubus_shutdown(struct ubus_context *ctx);

static inline void ubus_auto_shutdown(struct ubus_auto_conn *conn)
{
	uloop_timeout_cancel(&conn->timer);
	ubus_shutdown(&conn->ctx);
}

/*
 * Clears *req and sends the call; set data_cb, fd_cb, complete_cb and priv
 * afterwards, then wait with ubus_complete_request or hand it to the loop with
 * ubus_complete_request_async. 0, or UBUS_STATUS_INVALID_ARGUMENT when the
 * message would exceed the broker's limit. fd (or -1) goes to the owner and is
 * closed by the library.
 */
int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
			 struct ubus_request *req, int fd);

static inline int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj, const char *method,
				    struct blob_attr *msg, struct ubus_request *req)
{
	return ubus_invoke_async_fd(ctx, obj, method, msg, req, -1);
}

/*
 * Waits for the request's status (timeout in ms, 0 = no limit) while handling
 * other traffic: the status, UBUS_STATUS_TIMEOUT, or
 * UBUS_STATUS_CONNECTION_FAILED when the connection drops.
 */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout);
/* complete_cb(req, status) runs from the loop; UBUS_STATUS_TIMEOUT if the connection is lost. */
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req);
/* Forgets the request: later answers are ignored and complete_cb is not called. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req);

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data);
int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *pattern);
static inline int ubus_unregister_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev)
{
	return ubus_remove_object(ctx, &ev->obj);
}

/* Subscriptions and notifications. */

struct ubus_subscriber;
struct ubus_notify_request;

typedef void (*ubus_remove_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
typedef bool (*ubus_new_object_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *sub, const char *path);
typedef void (*ubus_notify_complete_handler_t)(struct ubus_notify_request *req, int idx, int ret);
typedef void (*ubus_notify_data_handler_t)(struct ubus_notify_request *req, int type, struct blob_attr *msg);

/* Subscribers whose answers a notification waits for; later ones are not tracked. */
#define UBUS_MAX_NOTIFY_PEERS 16

struct ubus_subscriber {
	struct list_head list;
	struct ubus_object obj;

	ubus_handler_t cb;		/* each notification: method = its type */
	ubus_remove_handler_t remove_cb;	/* a followed object went away */
	ubus_new_object_handler_t new_obj_cb;
};

struct ubus_notify_request {
	struct ubus_request req;

	ubus_notify_complete_handler_t status_cb;	/* idx >= 1: that subscriber's status */
	ubus_notify_complete_handler_t complete_cb;	/* once, with 0, 0 */
	ubus_notify_data_handler_t data_cb;

	uint32_t pending;	/* bit i: answer of id[i] still awaited (bit 0: the broker's) */
	uint32_t id[UBUS_MAX_NOTIFY_PEERS + 1];	/* [0] the object, then its subscriber objects */
};

/* Adds s->obj as a nameless object that takes every notification sent to it. */
int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);
static inline int ubus_unregister_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj)
{
	return ubus_remove_object(ctx, &obj->obj);
}
/* The broker's status: 0, 4 (no such object, or not allowed), 2. */
int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);

/* timeout < 0: no answers wanted, returns at once. Otherwise waits (ms, 0 =
 * no limit) until every tracked subscriber answered: 0, or 7 on timeout. */
int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type, struct blob_attr *msg,
		int timeout);
/* Sends the notification; set the callbacks of req afterwards and complete it. */
int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		      struct blob_attr *msg, struct ubus_notify_request *req);

/* Monitoring of all bus traffic (uid 0 and gid 0 only); copies go to ctx->monitor_cb. */
int __ubus_monitor(struct ubus_context *ctx, const char *type);
static inline int ubus_monitor_start(struct ubus_context *ctx)
{
	return __ubus_monitor(ctx, "add");
}
static inline int ubus_monitor_stop(struct ubus_context *ctx)
{
	return __ubus_monitor(ctx, "remove");
}

/*
 * The access data of the broker's rule files for this client's named
 * objects ("acl" of each matching "access" entry), kept up to date once
 * ubus_register_acl succeeded: it asks the broker now and again whenever the
 * rules are reloaded. Entries are sorted by object name; key.user or
 * key.group is set, the other is NULL, and acl is the named "acl" member.
 */
struct acl_object {
	struct ubus_acl_key key;
	struct avl_node avl;
	struct blob_attr *acl;
};

extern struct avl_tree acl_objects;

int ubus_register_acl(struct ubus_context *ctx);

/*
 * The entries that match key: the same object (key->object NULL: any), and,
 * when key->user or key->group is set, an entry for that user or that group.
 */
struct acl_object *ubus_acl_first(const struct ubus_acl_key *key);
struct acl_object *ubus_acl_next(const struct acl_object *o, const struct ubus_acl_key *key);

#define acl_for_each(o, _key) \
	for (o = ubus_acl_first(_key); o; o = ubus_acl_next(o, _key))

#ifdef __cplusplus
}
#endif

#endif
