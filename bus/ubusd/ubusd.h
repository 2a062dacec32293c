// Broker internals: connected clients, registered objects and their types,
// event registrations. One instance per process, driven by the loop.
#pragma once

#include "libubus/wire.h"

#include <libubox/uloop.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace ubusd {

// Outgoing bytes waiting for room in a client's socket.
struct tx_chunk {
    tx_chunk *next;
    size_t len;
    size_t off;
    int fd; // sent with the chunk's first byte, then closed
    uint8_t data[];
};

constexpr size_t name_max = 64;
// Beyond this many queued bytes a client's messages are dropped.
constexpr size_t tx_queue_limit = 1024 * 1024;

struct client {
    uloop_fd sock;
    uint32_t id;
    uid_t uid;
    gid_t gid;
    char user[name_max];
    char group[name_max];
    ubus_rx_state rx;
    tx_chunk *tx_head;
    tx_chunk *tx_tail;
    size_t tx_bytes; // queued and not yet written
    bool dead;
    client *next;
    client *next_dead;
    // A listing of every object paused while the client's socket is full:
    // where it goes on, and the request it answers.
    char *lookup_resume;
    ubus_wire::header lookup_req;
};

struct object_type {
    object_type *next;
    uint32_t id;
    int refs;
    blob_attr *signature; // the SIGNATURE attribute as registered
};

struct object {
    object *next; // path order; nameless objects first
    uint32_t id;
    char *path;
    object_type *type;
    client *owner;
    uint32_t event_mark; // last event delivery that reached this handler
    uint16_t notice_seq; // header seq of the NOTIFY/UNSUBSCRIBE the broker sends about it
};

struct event_pattern {
    event_pattern *next;
    object *handler;
    bool prefix;
    char text[];
};

// --- clients (protocol.cpp) ---

// Takes the connected socket; sends HELLO. nullptr when out of memory (fd closed).
client *client_create(int fd, uid_t uid, gid_t gid, const char *user, const char *group);
client *client_find(uint32_t id);
// Queues one message; never fails the caller, a broken client is torn down later.
void client_send(client *c, const ubus_wire::header &h, const blob_attr *blob, int fd);
// Marks the client for tear-down once the current dispatch is over.
void client_fail(client *c);
// Tears down every client marked dead.
void clients_reap();
// Reads and dispatches what is available on the client's socket.
void client_handle_input(client *c);
// Handles one complete message from c (the message is released by the caller).
void dispatch(client *c, ubus_wire::message &m);
// Disconnects every client (shutdown and fuzzing).
void clients_shutdown();
// The broker's own STATUS answer to a request.
void send_status(client *c, const ubus_wire::header &req, int status);

// --- objects, types, events (objects.cpp) ---

int handle_lookup(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb);
int handle_add_object(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb);
int handle_remove_object(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb);
int handle_invoke(client *c, ubus_wire::message &m, ubus_wire::attr_table &tb);
void handle_reply(client *c, ubus_wire::message &m, ubus_wire::attr_table &tb);
// Removes every object the client owns (with their events).
void objects_release_client(client *c);
// Goes on with a paused listing once the client has room again.
void lookup_resume(client *c);

// The registered object with this id, nullptr when there is none.
object *object_by_id(uint32_t id);

// --- subscriptions (subscriptions.cpp) ---

int handle_subscribe(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb);
int handle_unsubscribe(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb);
int handle_notify(client *c, const ubus_wire::message &m, ubus_wire::attr_table &tb);
// Ends every subscription obj takes part in, as target or as subscriber,
// telling those concerned; called before obj is unregistered.
void subscriptions_drop_object(object *obj);

// --- monitors (monitor.cpp) ---

// INVOKE on the broker's monitor object.
int monitor_invoke(client *c, const char *method);
// Copies a message c sent (sent = false) or is sent (sent = true) to every monitor.
void monitor_copy(const client *c, const ubus_wire::header &h, const blob_attr *blob, bool sent);
void monitor_release_client(const client *c);

// A random id of at least UBUS_SYSTEM_OBJECT_MAX.
uint32_t random_id();
// Replaces the random source of ids (fuzzing wants them predictable); nullptr
// restores the system's.
void set_id_source(uint32_t (*next)());

} // namespace ubusd
