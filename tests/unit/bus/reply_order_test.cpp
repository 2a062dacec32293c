// What an object's handler sends reaches the broker in the order it was
// sent, whole, and without waiting for more: replies before the STATUS that
// ends the call, a reply of a call the handler defers at once, a reply
// before a call the handler makes itself, and a STATUS carrying a
// descriptor after the replies. The test plays the broker on the other end
// of the connection.
#include <gtest/gtest.h>

#include "libubus/wire.h"
#include "wire_send.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubus.h>
}

namespace {

constexpr uint32_t object_id = 0x1000;
constexpr uint32_t caller_id = 0x2000;

struct sent {
    uint8_t type;
    uint16_t seq;
    std::string data; // the "v" string of a DATA reply
    bool with_fd;
};

ubus_request_data deferred;

void reply(ubus_context *ctx, ubus_request_data *req, const char *value, size_t pad = 0)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    std::string v(value);
    v.append(pad, '.');
    blobmsg_add_string(&b, "v", v.c_str());
    ubus_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
}

// "one": a reply; "two": two; "long": one beyond what is held back; "defer":
// a reply, then the call is deferred; "nested": a reply, then a call of its
// own that times out; "fd": a reply and a descriptor on the STATUS.
int handle(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method, blob_attr *)
{
    std::string m(method);
    if (m == "one" || m == "defer" || m == "nested" || m == "fd")
        reply(ctx, req, "a");
    if (m == "two") {
        reply(ctx, req, "a");
        reply(ctx, req, "b");
    }
    if (m == "long")
        reply(ctx, req, "a", 20000);
    if (m == "defer")
        ubus_defer_request(ctx, req, &deferred);
    if (m == "nested") {
        blob_buf b{};
        blob_buf_init(&b, 0);
        EXPECT_EQ(ubus_invoke(ctx, 0x3000, "x", b.head, nullptr, nullptr, 1), UBUS_STATUS_TIMEOUT);
        blob_buf_free(&b);
    }
    if (m == "fd")
        ubus_request_set_fd(ctx, req, open("/dev/null", O_RDONLY | O_CLOEXEC));
    return 0;
}

const ubus_method methods[] = {
    UBUS_METHOD_NOARG("one", handle),  UBUS_METHOD_NOARG("two", handle),    UBUS_METHOD_NOARG("long", handle),
    UBUS_METHOD_NOARG("defer", handle), UBUS_METHOD_NOARG("nested", handle), UBUS_METHOD_NOARG("fd", handle),
};
ubus_object_type type = UBUS_OBJECT_TYPE("order", methods);
ubus_object object = {
    .avl = {},
    .name = "order",
    .id = 0,
    .path = nullptr,
    .type = &type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = methods,
    .n_methods = ARRAY_SIZE(methods),
};

class ReplyOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ubus-order-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/ubus.sock";
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ubus_wire::rx_init(rx_);
        // The broker's side of the start: HELLO, then the answer to ADD_OBJECT.
        std::thread broker([&] {
            srv_ = accept(listener, nullptr, nullptr);
            blob_buf b{};
            blob_buf_init(&b, 0);
            bus_test::send_whole(srv_, ubus_wire::header{0, UBUS_MSG_HELLO, 0, 0x42}, b.head, -1, 1000);
            sent add = next();
            blob_buf_init(&b, 0);
            blob_put_int32(&b, UBUS_ATTR_OBJID, object_id);
            blob_put_int32(&b, UBUS_ATTR_OBJTYPE, 0x1001);
            bus_test::send_whole(srv_, ubus_wire::header{0, UBUS_MSG_DATA, add.seq, 0}, b.head, -1, 1000);
            blob_buf_init(&b, 0);
            blob_put_int32(&b, UBUS_ATTR_STATUS, 0);
            bus_test::send_whole(srv_, ubus_wire::header{0, UBUS_MSG_STATUS, add.seq, 0}, b.head, -1, 1000);
            blob_buf_free(&b);
        });
        ctx_ = ubus_connect(path_.c_str());
        int added = ctx_ ? ubus_add_object(ctx_, &object) : -1;
        broker.join();
        close(listener);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(added, UBUS_STATUS_OK);
    }
    void TearDown() override
    {
        ubus_free(ctx_);
        ubus_wire::rx_reset(rx_);
        close(srv_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // The broker forwards a call of method to the object; the client handles it.
    void call(const char *method, uint16_t seq)
    {
        blob_buf b{};
        blob_buf_init(&b, 0);
        blob_put_int32(&b, UBUS_ATTR_OBJID, object_id);
        blob_put_string(&b, UBUS_ATTR_METHOD, method);
        void *data = blob_nest_start(&b, UBUS_ATTR_DATA);
        blob_nest_end(&b, data);
        bus_test::send_whole(srv_, ubus_wire::header{0, UBUS_MSG_INVOKE, seq, caller_id}, b.head, -1, 1000);
        blob_buf_free(&b);
        ubus_handle_event(ctx_);
    }

    // The next message the client sent (type 0 when nothing came within 1 s).
    sent next()
    {
        ubus_wire::message m;
        for (;;) {
            ubus_wire::rx_status st = ubus_wire::receive(rx_, srv_, m);
            if (st == ubus_wire::rx_status::complete)
                break;
            pollfd p{srv_, POLLIN, 0};
            if (st != ubus_wire::rx_status::again || poll(&p, 1, 1000) != 1)
                return sent{0, 0, "", false};
        }
        sent out{m.hdr.type, m.hdr.seq, "", m.fd >= 0};
        ubus_wire::attr_table tb;
        ubus_wire::parse_attrs(m.blob, tb);
        if (m.hdr.type == UBUS_MSG_DATA && tb[UBUS_ATTR_DATA]) {
            const blobmsg_policy pol = {"v", BLOBMSG_TYPE_STRING};
            blob_attr *v = nullptr;
            blobmsg_parse(&pol, 1, &v, blob_data(tb[UBUS_ATTR_DATA]), (unsigned int)blob_len(tb[UBUS_ATTR_DATA]));
            if (v)
                out.data = blobmsg_get_string(v);
        }
        ubus_wire::message_release(m);
        return out;
    }

    // Nothing more is on the way (within 100 ms).
    bool quiet()
    {
        pollfd p{srv_, POLLIN, 0};
        return !ubus_wire::rx_buffered(rx_) && poll(&p, 1, 100) == 0;
    }

    std::string dir_, path_;
    int srv_ = -1;
    ubus_context *ctx_ = nullptr;
    ubus_rx_state rx_;
};

struct expected {
    uint8_t type;
    const char *data; // DATA: the "v" value (first character)
    bool with_fd;
};

struct order_case {
    const char *method;
    std::vector<expected> messages;
};

TEST_F(ReplyOrder, EachHandlerSendsItsMessagesInOrderAndAtOnce)
{
    const order_case cases[] = {
        {"one", {{UBUS_MSG_DATA, "a", false}, {UBUS_MSG_STATUS, nullptr, false}}},
        {"two", {{UBUS_MSG_DATA, "a", false}, {UBUS_MSG_DATA, "b", false}, {UBUS_MSG_STATUS, nullptr, false}}},
        {"long", {{UBUS_MSG_DATA, "a", false}, {UBUS_MSG_STATUS, nullptr, false}}},
        {"defer", {{UBUS_MSG_DATA, "a", false}}},
        {"nested", {{UBUS_MSG_DATA, "a", false}, {UBUS_MSG_INVOKE, nullptr, false}, {UBUS_MSG_STATUS, nullptr, false}}},
        {"fd", {{UBUS_MSG_DATA, "a", false}, {UBUS_MSG_STATUS, nullptr, true}}},
    };
    uint16_t seq = 100;
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.method);
        call(c.method, ++seq);
        for (const expected &e : c.messages) {
            sent s = next();
            EXPECT_EQ(s.type, e.type);
            if (e.type != UBUS_MSG_INVOKE) {
                EXPECT_EQ(s.seq, seq);
            }
            if (e.data) {
                EXPECT_EQ(s.data.substr(0, 1), e.data);
            }
            EXPECT_EQ(s.with_fd, e.with_fd);
        }
        EXPECT_TRUE(quiet());
    }
    // The deferred call is answered later, on its own.
    ubus_complete_deferred_request(ctx_, &deferred, UBUS_STATUS_OK);
    sent s = next();
    EXPECT_EQ(s.type, UBUS_MSG_STATUS);
    EXPECT_TRUE(quiet());
}

} // namespace
