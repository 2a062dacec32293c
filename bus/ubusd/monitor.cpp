// Monitors of the broker: clients that get a copy of every message the broker
// reads or writes (MONITOR messages excepted), in registration order.
#include "ubusd.h"

#include <cstdlib>
#include <cstring>

namespace ubusd {

namespace {

struct monitor {
    monitor *next;
    client *c;
    uint16_t seq;
};

monitor *monitors;
blob_buf copy_buf;

void remove_monitor(const client *c)
{
    for (monitor **p = &monitors; *p; p = &(*p)->next) {
        if ((*p)->c == c) {
            monitor *dead = *p;
            *p = dead->next;
            std::free(dead);
            return;
        }
    }
}

// A second "add" starts the registration afresh, counter and place included.
int add_monitor(client *c)
{
    remove_monitor(c);
    auto *mon = static_cast<monitor *>(std::calloc(1, sizeof(monitor)));
    if (!mon)
        return UBUS_STATUS_NO_MEMORY;
    mon->c = c;
    monitor **p = &monitors;
    while (*p)
        p = &(*p)->next;
    *p = mon;
    return UBUS_STATUS_OK;
}

} // namespace

// Seeing all traffic is not something access rules can grant: only a client
// with uid 0 and gid 0 may.
int monitor_invoke(client *c, const char *method)
{
    if (c->uid != 0 || c->gid != 0)
        return UBUS_STATUS_PERMISSION_DENIED;
    if (std::strcmp(method, "add") == 0)
        return add_monitor(c);
    if (std::strcmp(method, "remove") == 0) {
        remove_monitor(c);
        return UBUS_STATUS_OK;
    }
    return UBUS_STATUS_METHOD_NOT_FOUND;
}

void monitor_copy(const client *c, const ubus_wire::header &h, const blob_attr *blob, bool sent)
{
    if (!monitors || h.type == UBUS_MSG_MONITOR)
        return;
    // A copy of a message at the size limit would itself exceed it, and the
    // monitor's library would drop the connection over it.
    if (blob_raw_len(blob) + 64 > UBUS_MAX_MSGLEN)
        return;
    blob_buf_init(&copy_buf, 0);
    blob_put_int32(&copy_buf, UBUS_MONITOR_CLIENT, c->id);
    blob_put_int32(&copy_buf, UBUS_MONITOR_PEER, h.peer);
    blob_put_int32(&copy_buf, UBUS_MONITOR_SEQ, h.seq);
    blob_put_int32(&copy_buf, UBUS_MONITOR_TYPE, h.type);
    blob_put_int8(&copy_buf, UBUS_MONITOR_SEND, sent);
    blob_put(&copy_buf, UBUS_MONITOR_DATA, blob_data(blob), (unsigned int)blob_len(blob));
    // Sending to a monitor never comes back here (MONITOR messages are not
    // copied), so copy_buf stays intact for the next monitor.
    for (monitor *mon = monitors; mon; mon = mon->next)
        client_send(mon->c, ubus_wire::header{0, UBUS_MSG_MONITOR, ++mon->seq, 0}, copy_buf.head, -1);
}

void monitor_release_client(const client *c) { remove_monitor(c); }

} // namespace ubusd
