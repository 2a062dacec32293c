// Access control of non-root clients: which objects they may publish, call,
// see and subscribe to, and which events they may listen for and send.
// Root is never checked.
#pragma once

#include "ubusd.h"

namespace ubusd {

enum class acl_op {
    publish,   // name: object path
    invoke,    // name: object path, method: the method called
    lookup,    // name: object path, method: nullptr for the object as a whole
    subscribe, // name: path of a named target
    listen,    // name: the event pattern as registered
    send,      // name: event name
};

// Whether c may do op on name (and method, where the operation has one).
bool acl_allows(const client *c, acl_op op, const char *name, const char *method);

} // namespace ubusd
