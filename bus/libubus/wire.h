// Message framing shared by the client library and the broker: receiving
// messages from a non-blocking stream socket (each with an optional fd),
// checking their attributes, and building messages in a blob_buf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

extern "C" {
#include <libubox/blob.h>
#include <libubus.h>
}

namespace ubus_wire {

struct header {
    uint8_t version = 0;
    uint8_t type = 0;
    uint16_t seq = 0;
    uint32_t peer = 0;
};

constexpr size_t header_len = 8;

void encode_header(uint8_t *out, const header &h);
header decode_header(const uint8_t *in);

// One received message. blob is the message blob (its own 4-byte header
// first), allocated with malloc and owned by the message, as is fd.
struct message {
    header hdr;
    blob_attr *blob = nullptr;
    int fd = -1;
};

// Control data that carries one descriptor on a sendmsg.
struct fd_control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
};
// Makes fd ride on mh's sendmsg, with ctl as its control data.
void attach_fd(msghdr &mh, fd_control &ctl, int fd);

void message_release(message &m);
// Detaches everything from m into a fresh message (m is left empty).
message message_take(message &m);

enum class rx_status {
    complete, // out holds a message
    again,    // nothing complete yet; wait for the socket
    closed,   // orderly end of stream
    invalid,  // the peer sent something no sender may send; drop the connection
    failed,   // socket or memory error
};

void rx_init(ubus_rx_state &rx);
void rx_reset(ubus_rx_state &rx);

// Receives one message. It reads (once, as much as the socket holds and rx
// has room for) only when rx holds no complete message; whatever else the
// read brought stays in rx. So a caller keeps taking messages while
// rx_buffered says one is there, and otherwise waits for its
// (level-triggered) loop to report the socket readable: no message that
// has arrived waits for more input, and no read finds the socket empty
// unless the loop said otherwise. A descriptor stays with the message it
// came with (the first one; any other is closed).
rx_status receive(ubus_rx_state &rx, int sock, message &out);

// True when the next receive returns a message (or refuses a header)
// without reading.
bool rx_buffered(const ubus_rx_state &rx);

// Bytes rx holds of messages not taken yet, with what has arrived of a long
// message being received (its header's length is only a claim).
size_t rx_held(const ubus_rx_state &rx);

// Feeds bytes from memory instead of a socket (fuzzing, tests), as one read
// would; consumed tells how many bytes went into rx (none while it holds a
// complete message).
rx_status receive_bytes(ubus_rx_state &rx, const uint8_t *data, size_t len, size_t &consumed, message &out);

// True when the message blob's attributes tile it exactly: each header inside,
// each length at least a header, nothing dangling. Senders of the protocol
// never produce anything else.
bool attrs_well_formed(const blob_attr *blob);

// Typed lookup of the message attributes (last occurrence wins; an attribute
// of the wrong shape counts as absent).
using attr_table = blob_attr *[UBUS_ATTR_MAX];
void parse_attrs(const blob_attr *blob, attr_table &tb);

// One sendmsg of the pieces, fd (if any) riding on its first byte, without
// waiting for room: the bytes written, 0 when the socket is full, -1 on a
// hard error. A receiver gives a descriptor to the message whose header the
// read brought (a platform receiver: the first such message), so a write
// with a descriptor carries one message's start.
ssize_t send_pieces(int sock, iovec *iov, int n_iov, int fd);

// Messages a client sends in one write (a held reply and what ends it).
struct outgoing {
    header h;
    const blob_attr *blob;
};
constexpr int outgoing_max = 2;

// Total length on the wire of a message with this blob.
inline size_t wire_len(const blob_attr *blob) { return header_len + blob_raw_len(blob); }

} // namespace ubus_wire
