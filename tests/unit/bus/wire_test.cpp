// Message framing shared by client and broker: reassembly from any split,
// every message a read brought taken without another, long messages beside
// short ones, refusal of impossible lengths, attribute tiling, and each
// descriptor given to the message whose header it came with.
#include <gtest/gtest.h>

#include "libubus/wire.h"
#include "wire_send.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ubus_wire::rx_status;

// PING seq 0x0102 peer 0x0a0b0c0d with one OBJPATH "abc".
const std::vector<uint8_t> ping = {0x00, 0x03, 0x01, 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x00, 0x0c,
                                   0x02, 0x00, 0x00, 0x08, 'a',  'b',  'c',  0x00};

// Holds the receive state and one message for every framing test. The tests release m themselves
// as they go, so the release in TearDown also runs on a message already released; it is there for
// a test that leaves a message in m or stops at a failed assertion.
struct rx_fixture : ::testing::Test {
    ubus_rx_state rx;
    ubus_wire::message m;
    void SetUp() override { ubus_wire::rx_init(rx); }
    void TearDown() override
    {
        ubus_wire::message_release(m);
        ubus_wire::rx_reset(rx);
    }
};

TEST_F(rx_fixture, ReassemblesFromEverySplit)
{
    // Cuts 1 to 7 break the 8-byte header, 8 to 11 break the blob's length word and 12 to 19 break
    // the attribute. With cut 5 the first call takes 5 bytes and answers again, and the second
    // takes the other 15 and completes.
    for (size_t cut = 1; cut < ping.size(); cut++) {
        SCOPED_TRACE(cut);
        size_t used = 0;
        EXPECT_EQ(ubus_wire::receive_bytes(rx, ping.data(), cut, used, m), rx_status::again);
        EXPECT_EQ(used, cut);
        ASSERT_EQ(ubus_wire::receive_bytes(rx, ping.data() + cut, ping.size() - cut, used, m),
                  rx_status::complete);
        // The count is per call: it covers only bytes passed in this time, not those kept in rx
        // from the first part.
        EXPECT_EQ(used, ping.size() - cut);
        EXPECT_EQ(m.hdr.type, UBUS_MSG_PING);
        EXPECT_EQ(m.hdr.seq, 0x0102);
        EXPECT_EQ(m.hdr.peer, 0x0a0b0c0du);
        // The raw length includes the blob's own 4-byte head: 4 plus the 8 bytes of the OBJPATH
        // attribute.
        ASSERT_EQ(blob_raw_len(m.blob), 12u);
        EXPECT_EQ(std::memcmp(m.blob, ping.data() + 8, 12), 0);
        // The next cut receives into the same m, so this message has to be let go first.
        ubus_wire::message_release(m);
    }
}

TEST_F(rx_fixture, TakesEveryBufferedMessageWithoutReading)
{
    std::vector<uint8_t> two = ping;
    two.insert(two.end(), ping.begin(), ping.end());
    size_t used = 0;
    ASSERT_EQ(ubus_wire::receive_bytes(rx, two.data(), two.size(), used, m), rx_status::complete);
    // All 40 bytes are consumed although only one message comes back; the second 20 now live in
    // rx. A caller must therefore not pass them again, and must ask rx_buffered before it waits
    // for more input.
    EXPECT_EQ(used, two.size());
    EXPECT_TRUE(ubus_wire::rx_buffered(rx));
    ubus_wire::message_release(m);
    // With no input at all, this call can complete only from what the first one left in rx.
    ASSERT_EQ(ubus_wire::receive_bytes(rx, nullptr, 0, used, m), rx_status::complete);
    EXPECT_EQ(m.hdr.seq, 0x0102);
    EXPECT_FALSE(ubus_wire::rx_buffered(rx));
    EXPECT_EQ(ubus_wire::rx_held(rx), 0u);
}

// A message of the given blob length (type PING, seq as given), its blob
// one DATA attribute of a repeated byte.
std::vector<uint8_t> message_of(uint32_t blob_len, uint16_t seq)
{
    // Filling everything with the low byte of seq first leaves that byte as the payload once the
    // heads are written over the front. A blob_len of 12 gives 20 bytes in all, the last 4 of them
    // payload; blob_len must be at least 8 to have room for both heads.
    std::vector<uint8_t> msg(ubus_wire::header_len + blob_len, (uint8_t)seq);
    ubus_wire::encode_header(msg.data(), ubus_wire::header{0, UBUS_MSG_PING, seq, 0});
    uint8_t *blob = msg.data() + ubus_wire::header_len;
    // The attribute fills the blob exactly, so its length is the blob's less the blob's own 4-byte
    // head: 10000 gives 9996. Both lengths are stored big-endian in the three bytes after the id
    // byte.
    uint32_t data_len = blob_len - sizeof(blob_attr);
    const uint8_t heads[8] = {0, (uint8_t)(blob_len >> 16), (uint8_t)(blob_len >> 8), (uint8_t)blob_len,
                              UBUS_ATTR_DATA, (uint8_t)(data_len >> 16), (uint8_t)(data_len >> 8),
                              (uint8_t)data_len};
    std::memcpy(blob, heads, sizeof(heads));
    return msg;
}

// Messages longer than the read-ahead buffer go on into their own
// allocation; what follows them is still read ahead. Every call either
// takes a message or reads something while input is left.
TEST_F(rx_fixture, LongAndShortMessagesInOneStream)
{
    // The last two cases sit on either side of the buffer's edge: header and blob together take
    // sizeof(rx.buf) bytes in one and four more in the other.
    constexpr uint32_t longest = UBUS_MAX_MSGLEN;
    struct {
        const char *what;
        std::vector<uint32_t> lens;
    } cases[] = {
        {"long then short", {10000, 12}},
        {"short then long", {12, 10000}},
        {"two long", {10000, 20000}},
        {"the largest allowed, then short", {longest, 12}},
        {"exactly the buffer", {sizeof(rx.buf) - ubus_wire::header_len, 12}},
        {"one more than the buffer", {sizeof(rx.buf) - ubus_wire::header_len + 4, 12}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> stream;
        for (size_t i = 0; i < c.lens.size(); i++) {
            std::vector<uint8_t> msg = message_of(c.lens[i], (uint16_t)(i + 1));
            stream.insert(stream.end(), msg.begin(), msg.end());
        }
        size_t off = 0;
        size_t got = 0;
        // The bound on calls turns a receiver that stops making progress into a failed count below
        // instead of an endless loop.
        for (int calls = 0; got < c.lens.size() && calls < 1000; calls++) {
            size_t used = 0;
            rx_status st = ubus_wire::receive_bytes(rx, stream.data() + off, stream.size() - off, used, m);
            // A call may consume only part of the input, or none when it completes a message
            // already buffered, so the stream position follows used and not the length offered.
            off += used;
            if (st == rx_status::again) {
                ASSERT_GT(used, 0u) << "nothing read while input was left";
                continue;
            }
            ASSERT_EQ(st, rx_status::complete);
            // Messages were numbered from 1 while got counts from 0, so a lost, repeated or
            // reordered message shows up here.
            EXPECT_EQ(m.hdr.seq, got + 1);
            ASSERT_EQ(blob_raw_len(m.blob), c.lens[got]);
            // The final payload byte carries the message's own number, which reveals a blob that
            // has the right length but lost its tail.
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(m.blob)[c.lens[got] - 1], (uint8_t)(got + 1));
            ubus_wire::message_release(m);
            got++;
        }
        EXPECT_EQ(got, c.lens.size());
        EXPECT_EQ(off, stream.size());
        EXPECT_EQ(ubus_wire::rx_held(rx), 0u);
        ubus_wire::rx_reset(rx);
    }
}

// A header's length is only a claim: what a long message holds in memory
// follows what has arrived of it.
TEST_F(rx_fixture, HoldsWhatArrivedNotWhatTheHeaderAnnounces)
{
    // The header announces the largest blob, yet only 5000 bytes are handed over at first, so a
    // receiver that allocated by the announced length would break the 64 KiB bound below.
    std::vector<uint8_t> msg = message_of(UBUS_MAX_MSGLEN, 7);
    size_t used = 0;
    ASSERT_EQ(ubus_wire::receive_bytes(rx, msg.data(), 5000, used, m), rx_status::again);
    size_t off = used;
    EXPECT_LE(ubus_wire::rx_held(rx), 64u * 1024);
    for (size_t calls = 0; off < msg.size() && calls < 1000; calls++) {
        // Twice the bytes received leaves room for a buffer that grows by doubling, and the
        // constant covers small starts. At an offset of 5000 the limit is 10000 + 65536 = 75536
        // bytes.
        ASSERT_LE(ubus_wire::rx_held(rx), 2 * off + 64u * 1024) << off;
        size_t step = std::min<size_t>(100000, msg.size() - off);
        rx_status st = ubus_wire::receive_bytes(rx, msg.data() + off, step, used, m);
        off += used;
        if (st == rx_status::complete)
            break;
        ASSERT_EQ(st, rx_status::again);
    }
    // The loop can also stop on its own bounds; a blob in m shows that it stopped on a completed
    // message.
    ASSERT_NE(m.blob, nullptr);
    EXPECT_EQ(off, msg.size());
    // Comparing the whole blob checks that the bytes survived each time the storage grew.
    EXPECT_EQ(std::memcmp(m.blob, msg.data() + ubus_wire::header_len, UBUS_MAX_MSGLEN), 0);
    EXPECT_EQ(ubus_wire::rx_held(rx), 0u);
}

TEST_F(rx_fixture, RefusesImpossibleBlobLengths)
{
    // 0 and 3 are too small for the blob's own 4-byte head, the third is one above the limit, and
    // the last is the largest length three bytes can express.
    for (uint32_t len : {0u, 3u, (uint32_t)UBUS_MAX_MSGLEN + 1, 0x00ffffffu}) {
        SCOPED_TRACE(len);
        uint8_t head[12] = {0, UBUS_MSG_PING, 0, 1, 0, 0, 0, 0,
                            (uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
        size_t used = 0;
        // Only the header and the length word are supplied, so the refusal has to come from the
        // length itself and not wait for a body.
        EXPECT_EQ(ubus_wire::receive_bytes(rx, head, sizeof(head), used, m), rx_status::invalid);
        // The refused bytes must not carry over into the next length's attempt.
        ubus_wire::rx_reset(rx);
    }
}

TEST(attrs_well_formed, Cases)
{
    // The first four bytes of each blob are its head, with the total length in the last of them.
    // In the padded case 4 + 6 is rounded up to 12; without padding the blob ends at 10. A length
    // of 9 overruns the 8 bytes left, 2 is less than a head, and the dangling case has 2 bytes
    // over after 4 + 4.
    struct {
        const char *what;
        std::vector<uint8_t> blob;
        bool ok;
    } cases[] = {
        {"empty", {0, 0, 0, 4}, true},
        {"one padded string", {0, 0, 0, 12, 2, 0, 0, 6, 'x', 0, 0, 0}, true},
        {"last attribute without padding", {0, 0, 0, 10, 2, 0, 0, 6, 'x', 0}, true},
        {"attribute past the end", {0, 0, 0, 12, 2, 0, 0, 9, 'x', 0, 0, 0}, false},
        {"attribute shorter than a header", {0, 0, 0, 12, 2, 0, 0, 2, 0, 0, 0, 0}, false},
        {"dangling bytes", {0, 0, 0, 10, 2, 0, 0, 4, 0, 0}, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(ubus_wire::attrs_well_formed(reinterpret_cast<const blob_attr *>(c.blob.data())), c.ok)
            << c.what;
}

// The typed lookup of a message's attributes, against the generic typed
// parse it stands in for: same slots, for well-shaped, mis-shaped and
// truncated attributes.
TEST(parse_attrs, AgreesWithTheTypedBlobParse)
{
    // attribute header: id, length including the 4-byte header
    auto a = [](uint8_t id, std::vector<uint8_t> payload) {
        // The length counts head and payload but not the padding added below: a three-byte payload
        // gives length 7 in 8 bytes. It is written to a single byte, so payloads must stay below
        // 252 bytes.
        std::vector<uint8_t> out = {0, 0, 0, (uint8_t)(4 + payload.size())};
        out[0] = id;
        out.insert(out.end(), payload.begin(), payload.end());
        while (out.size() % 4)
            out.push_back(0);
        return out;
    };
    struct {
        const char *what;
        std::vector<std::vector<uint8_t>> attrs;
        // The same cut of 2 has two effects. An OBJID of length 8 is left with 6 bytes and is
        // truncated, while a METHOD of length 6 loses only its padding and stays whole.
        size_t cut; // bytes taken off the end of the last attribute
    } cases[] = {
        {"status and objid", {a(UBUS_ATTR_STATUS, {0, 0, 0, 2}), a(UBUS_ATTR_OBJID, {1, 2, 3, 4})}, 0},
        {"int32 of three bytes", {a(UBUS_ATTR_STATUS, {0, 0, 2})}, 0},
        {"string with and without its NUL", {a(UBUS_ATTR_METHOD, {'a', 0}), a(UBUS_ATTR_OBJPATH, {'a', 'b'})}, 0},
        {"empty string", {a(UBUS_ATTR_METHOD, {})}, 0},
        {"int8 of two bytes and of one", {a(UBUS_ATTR_NO_REPLY, {1, 1}), a(UBUS_ATTR_ACTIVE, {1})}, 0},
        {"last occurrence wins", {a(UBUS_ATTR_OBJID, {0, 0, 0, 1}), a(UBUS_ATTR_OBJID, {0, 0, 0, 2})}, 0},
        {"a later bad one does not replace", {a(UBUS_ATTR_OBJID, {0, 0, 0, 1}), a(UBUS_ATTR_OBJID, {0, 2})}, 0},
        {"nested and unknown ids", {a(UBUS_ATTR_DATA, {0, 0, 0, 4}), a(UBUS_ATTR_MAX, {0}), a(0x7f, {})}, 0},
        {"extended bit ignored", {a(0x80 | UBUS_ATTR_OBJID, {0, 0, 0, 9})}, 0},
        {"truncated last attribute", {a(UBUS_ATTR_STATUS, {0, 0, 0, 2}), a(UBUS_ATTR_OBJID, {1, 2, 3, 4})}, 2},
        {"unpadded last attribute", {a(UBUS_ATTR_STATUS, {0, 0, 0, 2}), a(UBUS_ATTR_METHOD, {'x', 0})}, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> blob = {0, 0, 0, 0};
        for (auto &attr : c.attrs)
            blob.insert(blob.end(), attr.begin(), attr.end());
        blob.resize(blob.size() - c.cut);
        // The blob's length is set after the cut, so it matches the bytes really present, 18 in
        // both cut cases; only the attribute inside can claim too much.
        blob[2] = (uint8_t)(blob.size() >> 8);
        blob[3] = (uint8_t)blob.size();
        auto *head = reinterpret_cast<blob_attr *>(blob.data());
        ubus_wire::attr_table fast;
        ubus_wire::parse_attrs(head, fast);
        // Entries are placed by attribute id, so their order must follow the UBUS_ATTR_ numbering.
        // The empty entry for id 0 asks for no particular type.
        const blob_attr_info info[UBUS_ATTR_MAX] = {
            {}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr},
            {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},
            {BLOB_ATTR_NESTED, 0, 0, nullptr}, {BLOB_ATTR_NESTED, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},
            {BLOB_ATTR_INT8, 0, 0, nullptr}, {BLOB_ATTR_INT8, 0, 0, nullptr}, {BLOB_ATTR_NESTED, 0, 0, nullptr},
            {BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr},
        };
        blob_attr *typed[UBUS_ATTR_MAX];
        blob_parse(head, typed, info, UBUS_ATTR_MAX);
        // The slots hold pointers into the blob, so equality means that both parsers chose the
        // same occurrence, not just an equal value, and that both left the same slots null.
        for (int id = 0; id < UBUS_ATTR_MAX; id++)
            EXPECT_EQ(fast[id], typed[id]) << "attribute " << id;
    }
}

// Adds a connected stream pair to the receive state: tests write to sv[0] and receive from sv[1].
// Being a stream, it keeps no message boundaries, so framing is entirely up to the receiver.
struct socket_fixture : rx_fixture {
    int sv[2] = {-1, -1};
    void SetUp() override
    {
        // Overriding SetUp replaces the base version, so it has to be called by hand or rx would
        // be used uninitialised.
        rx_fixture::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // Tests receive until the answer is again, which includes calls on an empty socket; a
        // blocking end would hang there. The sending end stays blocking.
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override
    {
        close(sv[0]);
        close(sv[1]);
        rx_fixture::TearDown();
    }
    // Sends bytes with the given fds attached to this one sendmsg.
    void send_with_fds(const uint8_t *data, size_t len, std::initializer_list<int> fds)
    {
        iovec iov{const_cast<uint8_t *>(data), len};
        // There is room for four descriptors, which is the most a caller may pass. The alignment
        // is needed because the buffer is accessed as a cmsghdr.
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        // Without descriptors no control data is attached at all, so the write is an ordinary one.
        if (fds.size()) {
            mh.msg_control = cbuf;
            mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr *c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            // CMSG_LEN is the header plus the payload without trailing padding, while
            // msg_controllen above uses CMSG_SPACE, which includes it.
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.begin(), sizeof(int) * fds.size());
        }
        ASSERT_EQ(sendmsg(sv[0], &mh, 0), (ssize_t)len);
    }
};

// F_GETFD fails on a number that is not open and changes nothing on one that is.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST_F(socket_fixture, SendMessageRoundTripKeepsTheFd)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto *blob = reinterpret_cast<const blob_attr *>(ping.data() + 8);
    ASSERT_EQ(bus_test::send_whole(sv[0], ubus_wire::header{0, UBUS_MSG_INVOKE, 9, 77}, blob, p[1], 1000),
              UBUS_STATUS_OK);
    // The message in flight keeps its own reference to the pipe's write end, so closing ours here
    // does not affect what arrives.
    close(p[1]);
    ASSERT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::complete);
    EXPECT_EQ(m.hdr.type, UBUS_MSG_INVOKE);
    EXPECT_EQ(m.hdr.peer, 77u);
    ASSERT_GE(m.fd, 0);
    // Close-on-exec does not travel with a passed descriptor, and pipe() did not set it, so the
    // receiving side must have.
    EXPECT_EQ(fcntl(m.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(write(m.fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
}

TEST_F(socket_fixture, KeepsOneFdAndClosesExtras)
{
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    send_with_fds(ping.data(), ping.size(), {a, b});
    close(a);
    close(b);
    // New descriptors take the lowest free numbers, so those received will start at probe. If a
    // and b were 5 and 6, probe is 5, and the four numbers checked below cover both places where
    // the pair can land.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC); // lowest free number before receiving
    close(probe);
    ASSERT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::complete);
    ASSERT_GE(m.fd, 0);
    // Only one descriptor stays open on our side.
    int count = 0;
    for (int fd = probe; fd < probe + 4; fd++)
        count += is_open(fd);
    EXPECT_EQ(count, 1);
}

TEST_F(socket_fixture, AMessageThatArrivedWholeIsTakenWithOneRead)
{
    send_with_fds(ping.data(), ping.size(), {});
    send_with_fds(ping.data(), ping.size(), {});
    ASSERT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::complete);
    char c;
    // Peeking at an empty non-blocking socket fails with -1, which proves that the single receive
    // also drew in the second message.
    EXPECT_EQ(recv(sv[1], &c, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "the socket is read once for both";
    EXPECT_TRUE(ubus_wire::rx_buffered(rx));
}

// Writes of a stream of three short messages and one long one, some with a
// descriptor of their own, with the receiver taking what it can between
// some of them: each descriptor must reach the message it was sent with.
TEST_F(socket_fixture, EachFdStaysWithItsMessage)
{
    // Each message's seq equals its index here, which lets the checks below go from a received
    // header back to the message and its pipe.
    std::vector<std::vector<uint8_t>> msgs;
    for (uint16_t seq = 0; seq < 3; seq++)
        msgs.push_back(message_of(12, seq));
    msgs.push_back(message_of(10000, 3));
    std::vector<size_t> starts;
    std::vector<uint8_t> stream;
    for (auto &msg : msgs) {
        starts.push_back(stream.size());
        stream.insert(stream.end(), msg.begin(), msg.end());
    }
    constexpr size_t long_msg = 3;
    struct piece {
        size_t msg, from, to; // bytes [from, to) of message msg
        int fd_of;            // descriptor of this message rides on it, -1 none
        bool then_receive;
    };
    struct {
        const char *what;
        std::vector<piece> writes;
        // The messages expected to carry a descriptor, in order of arrival. The list is empty
        // where the descriptor rides on bytes 12 to 20: the 8-byte header was already read by
        // then, so no message may claim it.
        std::vector<size_t> with_fd;
    } cases[] = {
        {"the second of two carries one", {{0, 0, 20, -1, false}, {1, 0, 20, 1, false}}, {1}},
        {"the first carries one, a second write follows", {{0, 0, 20, 0, false}, {1, 0, 20, -1, false}}, {0}},
        {"both carry one", {{0, 0, 20, 0, false}, {1, 0, 20, 1, false}}, {0, 1}},
        {"one between two without", {{0, 0, 20, -1, false}, {1, 0, 20, 1, false}, {2, 0, 20, -1, false}}, {1}},
        {"on the rest of a message begun in an earlier read", {{0, 0, 12, -1, true}, {0, 12, 20, 0, false}}, {}},
        {"after the rest of a header split across reads",
         {{0, 0, 5, -1, true}, {0, 5, 20, -1, false}, {1, 0, 20, 1, false}},
         {1}},
        {"a long message and a short one after it, both with one",
         {{long_msg, 0, 10008, (int)long_msg, false}, {2, 0, 20, 2, false}},
         {long_msg, 2}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One pipe per message makes descriptors distinguishable: a byte written through a
        // received one emerges only from its own pipe. Non-blocking ends make a mix-up fail the
        // read instead of hanging it.
        int pipes[4][2];
        for (auto &p : pipes)
            ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        std::vector<ubus_wire::message> got;
        // As a loop would: again while the socket has more.
        auto take_all = [&] {
            for (;;) {
                // A fresh message for each call; on completion its copy in got takes over, and
                // that copy is the one released later.
                ubus_wire::message one;
                rx_status st = ubus_wire::receive(rx, sv[1], one);
                if (st == rx_status::complete) {
                    got.push_back(one);
                    continue;
                }
                ASSERT_EQ(st, rx_status::again);
                char b;
                // An answer of again may just mean a partial message, so peeking decides whether
                // to go on: it shows if bytes remain without consuming them.
                if (recv(sv[1], &b, 1, MSG_PEEK | MSG_DONTWAIT) != 1)
                    return;
            }
        };
        // Nobody reads while these writes run, so all that a case sends between two receives must
        // fit in the socket's buffer.
        for (auto &w : c.writes) {
            const uint8_t *bytes = msgs[w.msg].data() + w.from;
            if (w.fd_of >= 0)
                send_with_fds(bytes, w.to - w.from, {pipes[w.fd_of][1]});
            else
                send_with_fds(bytes, w.to - w.from, {});
            if (w.then_receive)
                take_all();
        }
        take_all();
        // From here a pipe's write side is open only through a received descriptor.
        for (auto &p : pipes)
            close(p[1]);
        std::vector<size_t> with_fd;
        for (auto &one : got) {
            size_t msg = one.hdr.seq;
            if (one.fd >= 0) {
                with_fd.push_back(msg);
                // It is the descriptor sent with this message.
                EXPECT_EQ(write(one.fd, "x", 1), 1);
                char b;
                EXPECT_EQ(read(pipes[msg][0], &b, 1), 1) << "message " << msg;
            }
            ubus_wire::message_release(one);
        }
        // The comparison includes order, so the long message must come before the short one sent
        // after it.
        EXPECT_EQ(with_fd, c.with_fd);
        for (auto &p : pipes)
            close(p[0]);
        ubus_wire::rx_reset(rx);
    }
}

// Two messages in one write arrive as two, whole and in order; a socket too
// small for them makes the write go on in parts while the peer reads. Short
// ones are taken with one read.
TEST_F(socket_fixture, TwoMessagesInOneWrite)
{
    struct sizes {
        uint32_t first, second;
    };
    // The small pair is 20 + 16 = 36 bytes on the wire. A blob of 8 is the smallest message_of can
    // build, with an empty DATA attribute.
    for (sizes c : {sizes{12, 8}, sizes{300000, 12}, sizes{12, 300000}}) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
        std::vector<uint8_t> a = message_of(c.first, 1), b = message_of(c.second, 2);
        const ubus_wire::outgoing out[2] = {
            {ubus_wire::decode_header(a.data()), reinterpret_cast<const blob_attr *>(a.data() + 8)},
            {ubus_wire::decode_header(b.data()), reinterpret_cast<const blob_attr *>(b.data() + 8)},
        };
        int status = -1;
        // The writer needs its own thread because send_whole waits for room, which appears only
        // while this thread reads.
        std::thread writer([&] { status = bus_test::send_whole(sv[0], out, 2, -1, 5000); });
        std::vector<ubus_wire::message> got;
        int reads = 0;
        while (got.size() < 2) {
            pollfd pf{sv[1], POLLIN, 0};
            // A message already in rx causes no event on the socket, so polling for it would run
            // into the time-out.
            if (!ubus_wire::rx_buffered(rx)) {
                ASSERT_EQ(poll(&pf, 1, 5000), 1);
                reads++;
            }
            rx_status st = ubus_wire::receive(rx, sv[1], m);
            ASSERT_TRUE(st == rx_status::complete || st == rx_status::again);
            // message_take hands the contents over to got, leaving m free for the next receive and
            // for the release in TearDown.
            if (st == rx_status::complete)
                got.push_back(ubus_wire::message_take(m));
        }
        // Joining first makes it valid to read status, which the writer thread sets.
        writer.join();
        EXPECT_EQ(status, UBUS_STATUS_OK);
        EXPECT_EQ(got[0].hdr.seq, 1);
        EXPECT_EQ(got[1].hdr.seq, 2);
        EXPECT_EQ(std::memcmp(got[0].blob, a.data() + 8, c.first), 0);
        EXPECT_EQ(std::memcmp(got[1].blob, b.data() + 8, c.second), 0);
        // Only the 12 + 8 pair qualifies. One read must bring both messages, the second then
        // coming from rx; for the large pairs the number of reads depends on how writer and reader
        // interleave.
        if (c.first + c.second < 100) {
            EXPECT_EQ(reads, 1);
        }
        for (auto &msg : got)
            ubus_wire::message_release(msg);
        ubus_wire::rx_reset(rx);
    }
}

TEST_F(socket_fixture, EndOfStreamInsideAMessage)
{
    // 15 of the 20 bytes arrive, so the header is complete but the blob is not. Shutting down only
    // the write direction leaves sv[0] open for TearDown to close.
    send_with_fds(ping.data(), 15, {});
    shutdown(sv[0], SHUT_WR);
    // The short read ends the call; the loop reports the end of stream next.
    EXPECT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::again);
    EXPECT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::closed);
}

} // namespace
