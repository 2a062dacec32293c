// One fuzz input as the byte stream of one broker client, next to an owner
// that has registered "probe": reader, dispatcher, forwarding and clean-up.
// The first byte picks the client's account (even: root, odd: unprivileged).
// Shared by the libFuzzer target and the unit test that replays kept inputs.
#pragma once

#include "ubusd/ubusd.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace bus_fuzz {

inline uint32_t counting_ids()
{
    static uint32_t next;
    return UBUS_SYSTEM_OBJECT_MAX + next++;
}

// Empties what the broker sent so its queues stay short.
inline void drain(int fd)
{
    uint8_t buf[65536];
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

// Feeds bytes into the client's socket and lets the broker read them.
inline void feed(ubusd::client *c, int peer, const uint8_t *data, size_t size)
{
    while (size > 0 && !c->dead) {
        ssize_t n = ::send(peer, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        if (n > 0) {
            data += n;
            size -= (size_t)n;
        }
        ubusd::client_handle_input(c);
        drain(peer);
    }
}

inline ubusd::client *connect_client(int (&sv)[2], uid_t uid)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;
    const char *name = uid ? "nobody" : "root";
    return ubusd::client_create(sv[0], uid, uid, name, name);
}

// ADD_OBJECT "probe" with a one-method signature.
constexpr uint8_t probe_registration[] = {
    0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1c,
    0x02, 0x00, 0x00, 0x0a, 'p',  'r',  'o',  'b',  'e',  0x00, 0x00, 0x00,
    0x06, 0x00, 0x00, 0x0c, 0x82, 0x00, 0x00, 0x08, 0x00, 0x01, 'm',  0x00,
};

inline void run_broker_input(const uint8_t *data, size_t size)
{
    ubusd::set_id_source(counting_ids);
    int owner_sv[2];
    int client_sv[2];
    ubusd::client *owner = connect_client(owner_sv, 0);
    if (!owner)
        return;
    feed(owner, owner_sv[1], probe_registration, sizeof(probe_registration));

    uid_t uid = size > 0 && (data[0] & 1) ? 65534 : 0;
    if (size > 0) {
        data++;
        size--;
    }
    if (ubusd::client *c = connect_client(client_sv, uid)) {
        feed(c, client_sv[1], data, size);
        ::shutdown(client_sv[1], SHUT_WR);
        while (!c->dead)
            ubusd::client_handle_input(c);
        ::close(client_sv[1]);
    }
    ubusd::clients_shutdown();
    ::close(owner_sv[1]);
}

} // namespace bus_fuzz
