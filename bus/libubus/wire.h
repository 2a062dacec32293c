// Message framing shared by the client library and the broker: receiving one
// message at a time from a non-blocking stream socket (with an optional fd),
// checking its attributes, and building messages in a blob_buf.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Receives at most one message, reading no more than once for its header and
// once for its body; partial input stays in rx for the next call, which the
// caller makes when its (level-triggered) loop reports the socket readable.
// The first received fd that comes with a message's header bytes is kept with
// that message; any other fd is closed.
rx_status receive(ubus_rx_state &rx, int sock, message &out);

// Feeds bytes from memory instead of a socket (fuzzing, tests); consumed
// tells how many bytes went into rx.
rx_status receive_bytes(ubus_rx_state &rx, const uint8_t *data, size_t len, size_t &consumed, message &out);

// True when the message blob's attributes tile it exactly: each header inside,
// each length at least a header, nothing dangling. Senders of the protocol
// never produce anything else.
bool attrs_well_formed(const blob_attr *blob);

// Typed lookup of the message attributes (last occurrence wins; an attribute
// of the wrong shape counts as absent).
using attr_table = blob_attr *[UBUS_ATTR_MAX];
void parse_attrs(const blob_attr *blob, attr_table &tb);

// Writes header + blob (+ fd) completely to a socket, waiting up to
// timeout_ms for room when it is full. 0 on success, else a bus status.
int send_message(int sock, const header &h, const blob_attr *blob, int fd, int timeout_ms);

// Total length on the wire of a message with this blob.
inline size_t wire_len(const blob_attr *blob) { return header_len + blob_raw_len(blob); }

} // namespace ubus_wire
