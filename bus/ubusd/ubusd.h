// Broker internals: connected clients, registered objects and their types,
// event registrations. One instance per process, driven by the loop.
#pragma once

#include "libubus/wire.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

extern "C" {
#include <libubox/avl.h>
#include <libubox/uloop.h>
}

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
// Supplementary groups of a peer at connect time (the first 64), for the
// group rules of the ACL files.
struct peer_groups {
    gid_t ids[64];
    int count;
};

// What one unprivileged client may hold in the broker, after the limits a
// system message bus puts on its peers. Root goes beyond them where noted.
// A client whose queue is over this stops being read until it has taken
// what waits; messages from others are refused meanwhile (all clients).
constexpr size_t tx_queue_limit = 1024 * 1024;
// Bytes queued for, or received from and not handled yet, all clients that
// are not root together, and those of one user's clients: a message that
// would go beyond either is refused, and a client that cannot take its own
// answers, or sends beyond them, is disconnected. What a client is sending
// counts as it arrives, not as its header announces it. The user's share
// keeps one user from taking what the others need.
constexpr size_t tx_total_limit = 64 * 1024 * 1024;
constexpr size_t user_bytes_limit = 16 * 1024 * 1024;
// Descriptors waiting in one client's queue (all clients).
constexpr int tx_fds_limit = 64;
// Objects one client registers, and the signatures they carry (not root);
// the objects of all of one user's clients, nameless ones too.
constexpr int objects_limit = 512;
constexpr int objects_per_user_limit = 4096;
constexpr size_t signature_limit = 64 * 1024;
constexpr size_t signatures_total_limit = 1024 * 1024;
constexpr size_t signatures_per_user_limit = 4 * 1024 * 1024;
// Subscriptions a client's objects hold as subscribers (not root), and those
// of all of one user's clients: each is one message the broker writes for
// every notification of its target, so the user's total bounds the work one
// notification can cost on that user's account.
constexpr int subscriptions_limit = 512;
constexpr int subscriptions_per_user_limit = 1024;
// Event patterns one client registers (not root), and the bytes the patterns
// of all of one user's clients take, each charged its record and its text.
constexpr int patterns_limit = 256;
constexpr size_t pattern_bytes_per_user_limit = 1024 * 1024;
// Calls a client has made that are not answered yet (all clients): beyond
// it the oldest is forgotten, and a late answer to it is dropped.
constexpr int pending_calls_limit = 1024;
// Connections of one user (not root), and descriptors that only root's
// connections and its queued descriptors may take.
constexpr int connections_per_uid_limit = 256;
constexpr int root_reserved_fds = 256;

// What the connections of one user (not root) hold together.
struct user_share {
    avl_node by_uid;
    uid_t uid;
    int connections;
    size_t bytes; // queued and arriving, as charged to tx_total
    size_t signature_bytes;
    int objects;
    int subscriptions;
    size_t pattern_bytes;
};

// A call forwarded to an owner (or a notification to a subscriber) whose
// answers may come back: only these are forwarded to the caller.
struct pending_call {
    pending_call *next;
    uint32_t owner; // client id of who answers
    uint32_t objid; // the object addressed
    uint16_t seq;
};

struct object;
struct subscription;

struct client {
    uloop_fd sock;
    avl_node by_id;
    uint32_t id;
    uid_t uid;
    gid_t gid;
    char user[name_max];
    char group[name_max];
    peer_groups groups;
    ubus_rx_state rx;
    tx_chunk *tx_head;
    tx_chunk *tx_tail;
    size_t tx_bytes; // queued and not yet written
    int tx_fds;      // descriptors in the queue
    size_t rx_held;  // read and not handled yet, as charged to tx_total
    bool paused;     // not read while over tx_queue_limit
    bool write_closed; // its reading end is gone: what it sent is still taken, nothing goes to it
    int objects;     // registered, and the signature bytes they carry
    size_t signature_bytes;
    object *owned;   // its objects, newest first
    int subscriptions;  // held by its objects as subscribers
    int patterns;       // event patterns its objects listen with
    user_share *share;  // nullptr for root
    pending_call *pending_head; // oldest first
    pending_call *pending_tail;
    int pending_count;
    object *notices_due; // objects whose has-subscribers notice waits for room
    bool dead;
    client *next_dead;
    // A listing of every object paused while the client's socket is full:
    // where it goes on, and the request it answers.
    char *lookup_resume;
    ubus_wire::header lookup_req;
};

struct object_type {
    avl_node by_id;
    uint32_t id;
    int refs;
    blob_attr *signature; // the SIGNATURE attribute as registered
};

struct event_pattern;

// Found by id and, when named, by path, in trees: a message addressed to one
// object costs O(log n) however many there are. Also on its owner's list,
// so that a client's objects go without a walk of the others'.
struct object {
    avl_node by_id;
    avl_node by_path; // named objects only
    uint32_t id;
    char *path;
    object_type *type;
    client *owner;
    object *next_owned;
    object **prev_owned; // the link that points here
    event_pattern *patterns; // what it listens for, as an event handler
    uint32_t event_mark; // last event delivery that reached this handler
    uint16_t notice_seq; // header seq of the NOTIFY/UNSUBSCRIBE the broker sends about it
    // Subscriptions with this object as target (newest first) and as subscriber.
    subscription *subscribers;
    subscription *subscribed;
    bool active_told;  // what its owner last heard: whether it has subscribers
    bool notice_due;   // on its owner's notices_due list
    object *next_due;
};

// On the list every event is matched against (newest first) and on its
// handler's, which it leaves with in time of the handler's own patterns.
struct event_pattern {
    event_pattern *next;
    event_pattern **prev; // the link that points here
    event_pattern *next_of_handler;
    object *handler;
    size_t charge; // what it counts against its user's share
    bool prefix;
    char text[];
};

// --- clients (protocol.cpp) ---

// Takes the connected socket; sends HELLO. nullptr when out of memory (fd closed).
client *client_create(int fd, uid_t uid, gid_t gid, const char *user, const char *group);
client *client_find(uint32_t id);
// Queues one message (taking fd). A client that cannot take it within its
// bounds is torn down later: nothing is ever dropped while the client stays.
void client_send(client *c, const ubus_wire::header &h, const blob_attr *blob, int fd);
// For a message whose sender can be told: queues it like client_send when
// it fits, else closes fd and returns UBUS_STATUS_NO_MEMORY (c stays).
int client_offer(client *c, const ubus_wire::header &h, const blob_attr *blob, int fd);
// Whether a new connection of uid may be served (descriptors and per-user
// connections), and the broker's descriptor budget (its RLIMIT_NOFILE).
bool client_may_connect(uid_t uid);
void clients_set_fd_budget(long fds);
// Queues a notice of the broker's own that the client is never dropped for
// (each is bounded by what it holds: one per subscription that ends).
void client_send_notice(client *c, const ubus_wire::header &h, const blob_attr *blob);
// Whether c has room for len more bytes now, within every bound.
bool client_has_room(const client *c, size_t len);
// Records a call from caller answered by owner; whether an answer matches
// one (a STATUS ends it).
void pending_add(client *caller, uint32_t owner, uint32_t objid, uint16_t seq);
bool pending_match(client *caller, uint32_t owner, uint32_t objid, uint16_t seq, bool final);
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
// Sends an event of the broker's own (unchecked) to every listener.
void broker_event(const char *event, const void *data, size_t data_len);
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
// Sends the has-subscribers notices that waited for room at c.
void subscriptions_send_due(client *c);

// --- monitors (monitor.cpp) ---

// INVOKE on the broker's monitor object.
int monitor_invoke(client *c, const char *method);
// Copies a message c sent (sent = false) or is sent (sent = true) to every monitor.
void monitor_copy(const client *c, const ubus_wire::header &h, const blob_attr *blob, bool sent);
void monitor_release_client(const client *c);

// A random id of at least UBUS_SYSTEM_OBJECT_MAX.
uint32_t random_id();
// Orders the broker's trees of ids (clients, objects, types) and of uids.
int compare_ids(const void *a, const void *b, void *);
// Replaces the random source of ids (fuzzing wants them predictable); nullptr
// restores the system's.
void set_id_source(uint32_t (*next)());

} // namespace ubusd
