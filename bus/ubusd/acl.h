// Access control of non-root clients: which objects they may publish, call,
// see and subscribe to, and which events they may listen for and send.
// Root is never checked, except that nobody may send the broker's own
// ("ubus.") events.
#pragma once

#include "ubusd.h"

#include <sys/stat.h>

namespace ubusd {

enum class acl_op {
    publish,   // name: object path
    invoke,    // name: object path, method: the method called
    lookup,    // name: object path, method: one method of its signature
    subscribe, // name: path of a named target
    listen,    // name: the event pattern as registered
    send,      // name: event name
};

// Whether c may do op on name (and method, where the operation has one).
bool acl_allows(const client *c, acl_op op, const char *name, const char *method);

// The supplementary groups of a peer that has just connected, from
// /proc/<pid>/status (read once: later changes do not widen its rights).
void acl_read_groups(pid_t pid, peer_groups &out);

// Answers INVOKE "query" on the broker's ACL object: DATA (sent here) and
// the status to send after it. Only the caller's own objects are looked at.
int acl_query(client *c, const ubus_wire::header &req, const char *method);

// --- rule files (acl_files.cpp) ---

// One loaded file: whom it applies to and its rules as a blobmsg table.
struct acl_file {
    acl_file *next;
    bool by_user;          // else by group
    bool known;            // the user name resolved (a group always does)
    uint32_t id;           // uid or gid
    const char *principal; // the name as written, inside rules
    blob_attr *rules;      // the file's top-level object
};

// Who a client is, for matching files.
struct acl_identity {
    uid_t uid;
    gid_t gid;
    const gid_t *groups;
    int ngroups;
};

// A trailing '*' makes a prefix; anything else must be equal.
bool acl_pattern_matches(const char *pattern, const char *name);

enum class acl_file_verdict { usable, skip, wrong_owner, wrong_permissions };
// Only root-owned regular files that nobody else may change are trusted.
acl_file_verdict acl_check_file(const struct stat &st);

// The file built from its JSON text; nullptr when it is no JSON object (or
// memory ran out). Trailing text after the object is ignored.
acl_file *acl_file_parse(const char *text, size_t len);
void acl_file_free(acl_file *f);
void acl_pool_free(acl_file *pool);

bool acl_file_applies(const acl_file *f, const acl_identity &who);
// Whether any file of pool that applies to who grants op (listen: name is
// the pattern without its trailing '*').
bool acl_pool_grants(const acl_file *pool, const acl_identity &who, acl_op op, const char *name,
                     const char *method);

// The "access" table of a file (nullptr without one).
blob_attr *acl_access_entries(const acl_file *f);

// The rules in force and their generation (0 until a load found files).
const acl_file *acl_rules();
uint32_t acl_generation();

// Reads dir/*.json; when none matched, the rules in force stay. True when
// the rules were replaced.
bool acl_load(const char *dir);
// Loads the rules at start-up and reloads them on SIGHUP (sending
// "ubus.acl.sequence"). acl_hold_reload_signal() must have run first, so that
// a SIGHUP in between waits instead of ending the broker.
void acl_hold_reload_signal();
bool acl_start(const char *dir);
void acl_stop();

} // namespace ubusd
