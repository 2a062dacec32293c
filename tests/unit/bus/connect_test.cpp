// Connecting in place and reconnecting, against a socket that is not there
// and a fake broker whose greeting is wrong: the results callers branch on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libubus.h>
}

namespace {

// A listening socket in a private directory that answers each connection
// with one message of the given type instead of HELLO, then closes it.
class FakeBroker {
public:
    explicit FakeBroker(uint8_t greeting_type) : greeting_(greeting_type)
    {
        char tmpl[] = "/tmp/ubus-fake-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/ubus.sock";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        server_ = std::thread([this] { serve_one(); });
    }
    ~FakeBroker()
    {
        server_.join();
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char *path() const { return path_.c_str(); }

private:
    void serve_one()
    {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        // version 0, type, seq 0, peer 0x1234; an empty blob
        const uint8_t msg[] = {0, greeting_, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 4};
        EXPECT_EQ(write(c, msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
        close(c);
    }

    uint8_t greeting_;
    std::string dir_, path_;
    int fd_ = -1;
    std::thread server_;
};

TEST(Connect, NothingListeningIsMinusOneInPlaceAndConnectionFailedOnReconnect)
{
    ubus_context ctx;
    EXPECT_EQ(ubus_connect_ctx(&ctx, "/nonexistent/ubus.sock"), -1);
    EXPECT_EQ(ctx.sock.fd, -1);
    EXPECT_EQ(ubus_reconnect(&ctx, "/nonexistent/ubus.sock"), UBUS_STATUS_CONNECTION_FAILED);
    EXPECT_EQ(ctx.sock.fd, -1);
    EXPECT_EQ(ubus_connect("/nonexistent/ubus.sock"), nullptr);
    ubus_shutdown(&ctx);
    ubus_shutdown(&ctx); // the embedded context may be shut down again
}

TEST(Connect, AGreetingOtherThanHelloIsRefused)
{
    ubus_context ctx;
    {
        FakeBroker fake(UBUS_MSG_STATUS);
        EXPECT_EQ(ubus_connect_ctx(&ctx, fake.path()), -1);
    }
    {
        FakeBroker fake(UBUS_MSG_STATUS);
        EXPECT_EQ(ubus_reconnect(&ctx, fake.path()), UBUS_STATUS_UNKNOWN_ERROR);
    }
    {
        FakeBroker fake(UBUS_MSG_HELLO);
        EXPECT_EQ(ubus_reconnect(&ctx, fake.path()), UBUS_STATUS_OK);
        EXPECT_EQ(ctx.local_id, 0x1234u);
    }
    ubus_shutdown(&ctx);
}

TEST(Connect, EventPatternIsRequired)
{
    ubus_context ctx;
    FakeBroker fake(UBUS_MSG_HELLO);
    ASSERT_EQ(ubus_connect_ctx(&ctx, fake.path()), 0);
    ubus_event_handler ev{};
    EXPECT_EQ(ubus_register_event_handler(&ctx, &ev, nullptr), UBUS_STATUS_INVALID_ARGUMENT);
    ubus_shutdown(&ctx);
}

} // namespace
