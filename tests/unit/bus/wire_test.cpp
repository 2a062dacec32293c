// Message framing shared by client and broker: reassembly from any split,
// refusal of impossible lengths, attribute tiling, and descriptors riding on
// the header only.
#include <gtest/gtest.h>

#include "libubus/wire.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using ubus_wire::rx_status;

// PING seq 0x0102 peer 0x0a0b0c0d with one OBJPATH "abc".
const std::vector<uint8_t> ping = {0x00, 0x03, 0x01, 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x00, 0x0c,
                                   0x02, 0x00, 0x00, 0x08, 'a',  'b',  'c',  0x00};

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
    for (size_t cut = 1; cut < ping.size(); cut++) {
        SCOPED_TRACE(cut);
        size_t used = 0;
        EXPECT_EQ(ubus_wire::receive_bytes(rx, ping.data(), cut, used, m), rx_status::again);
        EXPECT_EQ(used, cut);
        ASSERT_EQ(ubus_wire::receive_bytes(rx, ping.data() + cut, ping.size() - cut, used, m),
                  rx_status::complete);
        EXPECT_EQ(used, ping.size() - cut);
        EXPECT_EQ(m.hdr.type, UBUS_MSG_PING);
        EXPECT_EQ(m.hdr.seq, 0x0102);
        EXPECT_EQ(m.hdr.peer, 0x0a0b0c0du);
        ASSERT_EQ(blob_raw_len(m.blob), 12u);
        EXPECT_EQ(std::memcmp(m.blob, ping.data() + 8, 12), 0);
        ubus_wire::message_release(m);
    }
}

TEST_F(rx_fixture, StopsAtTheEndOfOneMessage)
{
    std::vector<uint8_t> two = ping;
    two.insert(two.end(), ping.begin(), ping.end());
    size_t used = 0;
    ASSERT_EQ(ubus_wire::receive_bytes(rx, two.data(), two.size(), used, m), rx_status::complete);
    EXPECT_EQ(used, ping.size());
}

TEST_F(rx_fixture, RefusesImpossibleBlobLengths)
{
    for (uint32_t len : {0u, 3u, (uint32_t)UBUS_MAX_MSGLEN + 1, 0x00ffffffu}) {
        SCOPED_TRACE(len);
        uint8_t head[12] = {0, UBUS_MSG_PING, 0, 1, 0, 0, 0, 0,
                            (uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
        size_t used = 0;
        EXPECT_EQ(ubus_wire::receive_bytes(rx, head, sizeof(head), used, m), rx_status::invalid);
        ubus_wire::rx_reset(rx);
    }
}

TEST(attrs_well_formed, Cases)
{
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

struct socket_fixture : rx_fixture {
    int sv[2] = {-1, -1};
    void SetUp() override
    {
        rx_fixture::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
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
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (fds.size()) {
            mh.msg_control = cbuf;
            mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr *c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.begin(), sizeof(int) * fds.size());
        }
        ASSERT_EQ(sendmsg(sv[0], &mh, 0), (ssize_t)len);
    }
};

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST_F(socket_fixture, SendMessageRoundTripKeepsTheFd)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto *blob = reinterpret_cast<const blob_attr *>(ping.data() + 8);
    ASSERT_EQ(ubus_wire::send_message(sv[0], ubus_wire::header{0, UBUS_MSG_INVOKE, 9, 77}, blob, p[1], 1000),
              UBUS_STATUS_OK);
    close(p[1]);
    ASSERT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::complete);
    EXPECT_EQ(m.hdr.type, UBUS_MSG_INVOKE);
    EXPECT_EQ(m.hdr.peer, 77u);
    ASSERT_GE(m.fd, 0);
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

TEST_F(socket_fixture, FdOnBodyBytesIsNotKept)
{
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    send_with_fds(ping.data(), 12, {});
    send_with_fds(ping.data() + 12, ping.size() - 12, {a});
    close(a);
    ASSERT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::complete);
    EXPECT_EQ(m.fd, -1);
}

TEST_F(socket_fixture, EndOfStreamInsideAMessage)
{
    send_with_fds(ping.data(), 15, {});
    shutdown(sv[0], SHUT_WR);
    // The short read ends the call; the loop reports the end of stream next.
    EXPECT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::again);
    EXPECT_EQ(ubus_wire::receive(rx, sv[1], m), rx_status::closed);
}

} // namespace
