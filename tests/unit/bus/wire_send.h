// The tests' blocking writer: whole messages to a socket, waiting for room
// (the library itself never waits; it queues what the socket does not take).
#pragma once

#include "libubus/wire.h"

#include <cerrno>
#include <poll.h>

namespace bus_test {

// Writes the messages completely within timeout_ms, fd riding on the first
// byte. 0, or UBUS_STATUS_CONNECTION_FAILED.
inline int send_whole(int sock, const ubus_wire::outgoing *msgs, int n, int fd, int timeout_ms)
{
    uint8_t hdrs[ubus_wire::outgoing_max][ubus_wire::header_len];
    iovec parts[2 * ubus_wire::outgoing_max];
    int n_parts = 0;
    for (int i = 0; i < n; i++) {
        ubus_wire::encode_header(hdrs[i], msgs[i].h);
        parts[n_parts++] = {hdrs[i], ubus_wire::header_len};
        parts[n_parts++] = {const_cast<blob_attr *>(msgs[i].blob), blob_raw_len(msgs[i].blob)};
    }
    int first = 0;
    bool sent_any = false;
    while (first < n_parts) {
        ssize_t sent = ubus_wire::send_pieces(sock, parts + first, n_parts - first, sent_any ? -1 : fd);
        if (sent < 0)
            return UBUS_STATUS_CONNECTION_FAILED;
        if (sent == 0) {
            pollfd p{sock, POLLOUT, 0};
            int ready = ::poll(&p, 1, timeout_ms);
            if (ready == 0 || (ready < 0 && errno != EINTR))
                return UBUS_STATUS_CONNECTION_FAILED;
            continue;
        }
        sent_any = true;
        for (size_t left = (size_t)sent; first < n_parts && left > 0;) {
            size_t part = parts[first].iov_len < left ? parts[first].iov_len : left;
            parts[first].iov_base = static_cast<uint8_t *>(parts[first].iov_base) + part;
            parts[first].iov_len -= part;
            left -= part;
            if (parts[first].iov_len == 0)
                first++;
        }
    }
    return UBUS_STATUS_OK;
}

inline int send_whole(int sock, const ubus_wire::header &h, const blob_attr *blob, int fd, int timeout_ms)
{
    ubus_wire::outgoing one{h, blob};
    return send_whole(sock, &one, 1, fd, timeout_ms);
}

} // namespace bus_test
