// A broker that is slow to read costs a client memory for a while, never its
// connection or its loop: what the socket does not take is queued and
// written, whole and in order, as the loop finds room; a queue at its bound
// refuses a message and the connection stays; a wait for an answer and
// closing the connection write what waits.
#include <gtest/gtest.h>

#include "libubus/wire.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubus.h>
}

namespace {

// A listening socket in a private directory; its one connection is greeted
// and then read only when a test says so.
class SlowBroker {
public:
    SlowBroker()
    {
        char tmpl[] = "/tmp/ubus-slow-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/ubus.sock";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        std::thread greeter([this] {
            conn_ = accept(listener_, nullptr, nullptr);
            const uint8_t hello[] = {0, UBUS_MSG_HELLO, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 4};
            EXPECT_EQ(write(conn_, hello, sizeof(hello)), static_cast<ssize_t>(sizeof(hello)));
        });
        ctx = ubus_connect(path_.c_str());
        greeter.join();
        ubus_wire::rx_init(rx_);
    }
    ~SlowBroker()
    {
        if (ctx)
            ubus_free(ctx);
        // A reader still waiting (a test that failed) wakes to the end of the stream.
        shutdown(conn_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        ubus_wire::rx_reset(rx_);
        close(conn_);
        close(listener_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Starts reading in the background until `count` messages came, or one
    // of type `answer_type`, which it answers with STATUS 0 as the broker would.
    void read_until(size_t count, int answer_type = -1)
    {
        reader_ = std::thread([this, count, answer_type] {
            while (got.size() < count) {
                ubus_wire::message m;
                ubus_wire::rx_status st = ubus_wire::receive(rx_, conn_, m);
                if (st == ubus_wire::rx_status::again)
                    continue;
                if (st != ubus_wire::rx_status::complete)
                    return;
                got.push_back({m.hdr.type, m.hdr.seq, blob_raw_len(m.blob)});
                bool answer = m.hdr.type == answer_type;
                ubus_wire::header h{0, UBUS_MSG_STATUS, m.hdr.seq, m.hdr.peer};
                ubus_wire::message_release(m);
                if (answer) {
                    uint8_t status[20] = {};
                    ubus_wire::encode_header(status, h);
                    const uint8_t blob[12] = {0, 0, 0, 12, 1, 0, 0, 8, 0, 0, 0, 0};
                    std::memcpy(status + 8, blob, sizeof(blob));
                    EXPECT_EQ(write(conn_, status, sizeof(status)), 20);
                    return;
                }
            }
        });
    }
    void wait_read() { reader_.join(); }

    struct seen {
        int type;
        uint16_t seq;
        size_t len;
    };
    std::vector<seen> got;
    ubus_context *ctx = nullptr;

private:
    std::string dir_, path_;
    int listener_ = -1;
    int conn_ = -1;
    ubus_rx_state rx_;
    std::thread reader_;
};

// A notification of n bytes of data, sent without waiting for answers.
int notify(ubus_context *ctx, size_t n)
{
    static ubus_object obj{};
    obj.id = 0x5678;
    blob_buf b{};
    blob_buf_init(&b, 0);
    std::string text(n, 'x');
    blobmsg_add_string(&b, "t", text.c_str());
    int ret = ubus_notify(ctx, &obj, "n", b.head, -1);
    blob_buf_free(&b);
    return ret;
}

// Runs the loop until nothing waits in ctx's queue (or 10 s pass).
void run_until_written(ubus_context *ctx)
{
    static ubus_context *watched;
    watched = ctx;
    uloop_timeout check{};
    check.cb = [](uloop_timeout *t) {
        if (!watched->tx_head)
            uloop_end();
        else
            uloop_timeout_set(t, 1);
    };
    uloop_timeout guard{};
    guard.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&check, 1);
    uloop_timeout_set(&guard, 10000);
    uloop_run();
    uloop_timeout_cancel(&check);
    uloop_timeout_cancel(&guard);
}

class Outbox : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override { uloop_done(); }
};

// 200 notifications of 4 KB are more than the socket holds: every send
// returns at once, and the loop writes the rest once the broker reads.
TEST_F(Outbox, WhatTheSocketDoesNotTakeIsWrittenFromTheLoop)
{
    SlowBroker broker;
    ASSERT_NE(broker.ctx, nullptr);
    ubus_add_uloop(broker.ctx);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(notify(broker.ctx, 4000), UBUS_STATUS_OK) << i;
    EXPECT_FALSE(broker.ctx->broken);
    EXPECT_NE(broker.ctx->tx_head, nullptr);
    EXPECT_TRUE(broker.ctx->sock.flags & ULOOP_WRITE);

    broker.read_until(200);
    run_until_written(broker.ctx);
    broker.wait_read();
    EXPECT_EQ(broker.ctx->tx_head, nullptr);
    EXPECT_EQ(broker.ctx->tx_bytes, 0u);
    EXPECT_FALSE(broker.ctx->sock.flags & ULOOP_WRITE);
    ASSERT_EQ(broker.got.size(), 200u);
    for (size_t i = 0; i < broker.got.size(); i++) {
        EXPECT_EQ(broker.got[i].type, UBUS_MSG_NOTIFY);
        EXPECT_EQ(broker.got[i].seq, i + 1);
        EXPECT_EQ(broker.got[i].len, broker.got[0].len);
    }
}

// Beyond the bound a message is refused whole and the sender told; the
// connection stays, and takes messages again once the broker has read.
TEST_F(Outbox, AFullQueueRefusesAndTheConnectionStays)
{
    SlowBroker broker;
    ASSERT_NE(broker.ctx, nullptr);
    ubus_add_uloop(broker.ctx);
    int accepted = 0;
    int ret;
    while ((ret = notify(broker.ctx, 16000)) == UBUS_STATUS_OK && accepted < 1000)
        accepted++;
    EXPECT_EQ(ret, UBUS_STATUS_NO_MEMORY);
    EXPECT_FALSE(broker.ctx->broken);
    // What the socket holds and one mebibyte queued, in messages of 16 KB.
    EXPECT_GT(accepted, 64);
    EXPECT_LT(accepted, 200);

    broker.read_until((size_t)accepted + 1);
    run_until_written(broker.ctx);
    EXPECT_EQ(notify(broker.ctx, 16000), UBUS_STATUS_OK);
    run_until_written(broker.ctx);
    broker.wait_read();
    ASSERT_EQ(broker.got.size(), (size_t)accepted + 1);
    for (int i = 0; i < accepted; i++)
        EXPECT_EQ(broker.got[i].seq, i + 1);
    // The refused one never left; the next one did.
    EXPECT_EQ(broker.got[accepted].seq, accepted + 2);
}

// A call made while notifications wait, on a connection no loop watches:
// waiting for its answer writes them, then the call, in order.
TEST_F(Outbox, AWaitForAnAnswerWritesWhatWaitsFirst)
{
    SlowBroker broker;
    ASSERT_NE(broker.ctx, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(notify(broker.ctx, 4000), UBUS_STATUS_OK);
    ASSERT_NE(broker.ctx->tx_head, nullptr);
    broker.read_until(1000, UBUS_MSG_INVOKE);
    blob_buf b{};
    blob_buf_init(&b, 0);
    EXPECT_EQ(ubus_send_event(broker.ctx, "e", b.head), UBUS_STATUS_OK);
    blob_buf_free(&b);
    broker.wait_read();
    ASSERT_EQ(broker.got.size(), 101u);
    EXPECT_EQ(broker.got[99].type, UBUS_MSG_NOTIFY);
    EXPECT_EQ(broker.got[100].type, UBUS_MSG_INVOKE);
}

TEST_F(Outbox, ClosingWritesWhatWaits)
{
    SlowBroker broker;
    ASSERT_NE(broker.ctx, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(notify(broker.ctx, 4000), UBUS_STATUS_OK);
    ASSERT_NE(broker.ctx->tx_head, nullptr);
    broker.read_until(100);
    ubus_free(broker.ctx);
    broker.ctx = nullptr;
    broker.wait_read();
    EXPECT_EQ(broker.got.size(), 100u);
}

} // namespace
