// The echo server's socket on loopback, driven by the loop as in the daemon:
// answers leave from the address asked, the arrival is the kernel's stamp,
// both families share the socket, and a set that cannot be completed
// leaves everything as it was.
#include <gtest/gtest.h>

#include "udp_echo_config_file.h"
#include "udp_echo_plus.h"
#include "udp_echo_server.h"

#include "diagnostics.h"
#include "dir_entries.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The reply stamp's clock stands still far from now, so a receive stamp
// near now can only be the kernel's.
constexpr int64_t kFrozenRealtime = 1000;
int64_t monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}
int64_t frozen() { return kFrozenRealtime; }
const diag::udp_echo_clock kClock{monotonic, frozen};

int64_t wall_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

bool have_ipv6_loopback()
{
    diag::unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return fd && bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// A client connected to the server: it takes datagrams from that address
// and port only, and hears of a closed port (ECONNREFUSED).
diag::unique_fd client_to(const char *address, uint16_t port)
{
    sockaddr_storage to{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strchr(address, ':')) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(to);
        a.sin6_family = family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a.sin6_addr);
        length = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(to);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        length = sizeof a;
    }
    diag::unique_fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    EXPECT_TRUE(fd);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&to), length), 0) << address;
    return fd;
}

class EchoServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlibdiagnosticsLogType = 2;
        ASSERT_EQ(uloop_init(), 0);
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/udp_echo_server_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        config_ = dir_ + "/udpecho.conf";
    }
    void TearDown() override
    {
        server_.stop();
        uloop_done();
        for (const test_dirs::entry &e : test_dirs::entries_of(dir_))
            unlink((dir_ + "/" + e.name).c_str());
        rmdir(dir_.c_str());
    }

    // Enables the server on a port nothing else on this machine holds now.
    void enable(diag::udp_echo_settings s)
    {
        s.enable = true;
        for (int tries = 0; tries < 20; ++tries) {
            s.udp_port = free_port();
            int rc = server_.set(s, config_.c_str());
            if (rc == 0)
                return;
            ASSERT_EQ(rc, -EADDRINUSE);
        }
        FAIL() << "no free port";
    }

    // The bytes waiting on the server's socket, from the kernel's table of
    // UDP sockets (the dual-stack socket is among the IPv6 ones).
    unsigned long queued_on_server() const
    {
        char wanted[8];
        std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(server_.settings().udp_port));
        for (const char *table : {"/proc/net/udp6", "/proc/net/udp"}) {
            std::FILE *f = std::fopen(table, "r");
            if (!f)
                continue;
            char line[512];
            unsigned long queued = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) {
                char local[64], remote[64];
                unsigned long tx = 0, rx = 0;
                if (std::sscanf(line, "%*d: %63s %63s %*x %lx:%lx", local, remote, &tx, &rx) == 4 &&
                    std::strstr(local, wanted) && std::strlen(std::strstr(local, wanted)) == 5) {
                    queued = rx;
                    found = true;
                }
            }
            std::fclose(f);
            if (found)
                return queued;
        }
        return 0;
    }

    static uint16_t free_port()
    {
        diag::unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        socklen_t length = sizeof a;
        if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return 0;
        uint16_t port = ntohs(a.sin6_port);
        return port >= diag::kUdpEchoFirstUnprivilegedPort ? port : 0;
    }

    // Sends the payload and runs the loop until the client has an answer
    // (true, *answer its bytes) or hears that nobody listens (false). With
    // queued_at, the loop runs only once the request waits on the server's
    // socket, and *queued_at is when that was seen.
    bool exchange(int client, std::vector<uint8_t> payload, std::vector<uint8_t> *answer = nullptr,
                  int64_t *queued_at = nullptr)
    {
        EXPECT_EQ(send(client, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
        if (queued_at) {
            for (int round = 0; round < 5000 && queued_on_server() == 0; ++round)
                usleep(200);
            EXPECT_GT(queued_on_server(), 0u) << "the request never reached the server's socket";
            *queued_at = wall_us();
        }
        for (int round = 0; round < 500; ++round) {
            uloop_run_timeout(5);
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                continue;
            std::vector<uint8_t> got(65536);
            ssize_t n = recv(client, got.data(), got.size(), 0);
            if (n < 0) {
                EXPECT_EQ(errno, ECONNREFUSED);
                return false;
            }
            got.resize(static_cast<std::size_t>(n));
            if (answer)
                *answer = got;
            return true;
        }
        ADD_FAILURE() << "neither an answer nor a refusal within the rounds";
        return false;
    }

    diag::udp_echo_server server_{kClock};
    std::string dir_, config_;
};

std::vector<uint8_t> echo_plus_request(uint32_t gen_sn)
{
    std::vector<uint8_t> p(diag::kEchoPlusHeaderSize + 12, 0x77);
    diag::echo_plus_write(p, diag::echo_plus_header{gen_sn, 0, 0, 0, 0});
    return p;
}

TEST_F(EchoServer, AnswersIPv4FromTheAddressAskedWithTheKernelsArrivalStamp)
{
    diag::udp_echo_settings s = diag::udp_echo_default_settings();
    s.echo_plus_enabled = true;
    enable(s);
    ASSERT_TRUE(server_.listening());
    // 127.0.0.2 is on lo too: an answer from 127.0.0.1 would not reach the client.
    diag::unique_fd client = client_to("127.0.0.2", static_cast<uint16_t>(server_.settings().udp_port));
    const int64_t first_before = wall_us();
    // The kernel turns stamping on a moment after the first socket asks for
    // it, so the first datagram may carry the read's time: one goes first.
    std::vector<uint8_t> answer;
    int64_t queued_at = 0;
    ASSERT_TRUE(exchange(client.get(), echo_plus_request(4710), &answer, &queued_at));
    const int64_t before = wall_us();
    ASSERT_TRUE(exchange(client.get(), echo_plus_request(4711), &answer, &queued_at));
    const int64_t after = wall_us();
    ASSERT_EQ(answer.size(), diag::kEchoPlusHeaderSize + 12);
    diag::echo_plus_header h{};
    ASSERT_TRUE(diag::echo_plus_read(answer, &h));
    EXPECT_EQ(h.test_gen_sn, 4711u);
    EXPECT_EQ(h.test_resp_sn, 2u);
    EXPECT_EQ(h.test_resp_reply_timestamp, diag::echo_plus_timestamp(kFrozenRealtime));
    const uint32_t since_before = h.test_resp_recv_timestamp - diag::echo_plus_timestamp(before);
    EXPECT_LE(since_before, static_cast<uint32_t>(after - before)) << "between send and answer";
    // The request was stamped before it was queued on the socket, and read
    // only after the client saw it queued.
    if (server_.kernel_stamps())
        EXPECT_LE(since_before, static_cast<uint32_t>(queued_at - before)) << "the kernel's stamp, not the read's";
    else
        std::printf("no kernel receive stamps here: the arrival is the read's\n");
    EXPECT_EQ(answer[diag::kEchoPlusHeaderSize], 0x77);

    const diag::udp_echo_statistics &st = server_.statistics();
    EXPECT_EQ(st.packets_received, 2u);
    EXPECT_EQ(st.packets_responded, 2u);
    EXPECT_EQ(st.bytes_received, 2 * (diag::kEchoPlusHeaderSize + 12 + 8));
    EXPECT_EQ(st.bytes_responded, st.bytes_received);
    EXPECT_GE(st.first_received_us, first_before);
    EXPECT_LE(st.first_received_us, after);
}

TEST_F(EchoServer, OneSocketForBothFamilies)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    enable(diag::udp_echo_default_settings());
    const uint16_t port = static_cast<uint16_t>(server_.settings().udp_port);
    diag::unique_fd v6 = client_to("::1", port);
    diag::unique_fd v4 = client_to("127.0.0.1", port);
    std::vector<uint8_t> answer;
    ASSERT_TRUE(exchange(v6.get(), {1, 2, 3}, &answer));
    EXPECT_EQ(answer, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(exchange(v4.get(), {4, 5}, &answer));
    EXPECT_EQ(answer, (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(server_.statistics().packets_responded, 2u);
}

TEST_F(EchoServer, KeepsItsSettingsAndAnswersOnlyWhileEnabled)
{
    enable(diag::udp_echo_default_settings());
    const diag::udp_echo_settings on = server_.settings();
    diag::udp_echo_settings read{};
    ASSERT_EQ(diag::udp_echo_config_read(config_.c_str(), &read), 0);
    EXPECT_TRUE(read.enable);
    EXPECT_EQ(read.udp_port, on.udp_port);

    diag::unique_fd client = client_to("127.0.0.1", static_cast<uint16_t>(on.udp_port));
    ASSERT_TRUE(exchange(client.get(), {9}));
    diag::udp_echo_settings off = on;
    off.enable = false;
    ASSERT_EQ(server_.set(off, config_.c_str()), 0);
    EXPECT_FALSE(server_.listening());
    EXPECT_FALSE(exchange(client.get(), {9})) << "the port is closed";
    ASSERT_EQ(diag::udp_echo_config_read(config_.c_str(), &read), 0);
    EXPECT_FALSE(read.enable);

    // A later start finds the server on again from the file.
    ASSERT_EQ(diag::udp_echo_config_write(config_.c_str(), on), 0);
    diag::udp_echo_server restarted(kClock);
    restarted.start(config_.c_str());
    EXPECT_TRUE(restarted.listening());
    EXPECT_EQ(restarted.settings().udp_port, on.udp_port);
    ASSERT_TRUE(exchange(client.get(), {9}));
    EXPECT_EQ(restarted.statistics().packets_responded, 1u);
}

TEST_F(EchoServer, ASetThatCannotBeCompletedChangesNothing)
{
    enable(diag::udp_echo_default_settings());
    const diag::udp_echo_settings on = server_.settings();
    diag::unique_fd client = client_to("127.0.0.1", static_cast<uint16_t>(on.udp_port));

    // The settings cannot be kept: the new port is not taken either.
    diag::udp_echo_settings elsewhere = on;
    elsewhere.udp_port = free_port();
    const std::string nowhere = dir_ + "/nosuch/udpecho.conf";
    EXPECT_EQ(server_.set(elsewhere, nowhere.c_str()), -EIO);
    EXPECT_EQ(server_.settings().udp_port, on.udp_port);
    ASSERT_TRUE(exchange(client.get(), {1}));

    // Another socket holds the port asked for.
    diag::unique_fd holder(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr *>(&a), &length), 0);
    elsewhere.udp_port = ntohs(a.sin6_port);
    if (elsewhere.udp_port >= diag::kUdpEchoFirstUnprivilegedPort) {
        EXPECT_EQ(server_.set(elsewhere, config_.c_str()), -EADDRINUSE);
        EXPECT_EQ(server_.settings().udp_port, on.udp_port);
        ASSERT_TRUE(exchange(client.get(), {2}));
    }
    diag::udp_echo_settings read{};
    ASSERT_EQ(diag::udp_echo_config_read(config_.c_str(), &read), 0);
    EXPECT_EQ(read.udp_port, on.udp_port) << "the file still has what runs";
    EXPECT_EQ(server_.statistics().packets_responded, 2u) << "nothing was cleared";
}

TEST_F(EchoServer, MovesToADeviceOnTheSamePort)
{
    enable(diag::udp_echo_default_settings());
    diag::udp_echo_settings on_lo = server_.settings();
    std::strcpy(on_lo.interface, "lo");
    // Our own socket holds the port on every device: it has to make way.
    ASSERT_EQ(server_.set(on_lo, config_.c_str()), 0);
    EXPECT_TRUE(server_.listening());
    diag::unique_fd client = client_to("127.0.0.1", static_cast<uint16_t>(on_lo.udp_port));
    ASSERT_TRUE(exchange(client.get(), {3}));

    // Back to every device, but the settings cannot be kept: the socket on
    // lo, let go of first, comes back.
    diag::udp_echo_settings everywhere = on_lo;
    everywhere.interface[0] = '\0';
    const std::string nowhere = dir_ + "/nosuch/udpecho.conf";
    EXPECT_EQ(server_.set(everywhere, nowhere.c_str()), -EIO);
    EXPECT_STREQ(server_.settings().interface, "lo");
    EXPECT_TRUE(server_.listening());
    ASSERT_TRUE(exchange(client.get(), {4}));
}

TEST_F(EchoServer, AFileThatCannotBeServedNowIsKeptAsItIs)
{
    diag::unique_fd holder(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr *>(&a), &length), 0);
    diag::udp_echo_settings held = diag::udp_echo_default_settings();
    held.enable = true;
    held.udp_port = ntohs(a.sin6_port);
    ASSERT_EQ(diag::udp_echo_config_write(config_.c_str(), held), 0);

    server_.start(config_.c_str());
    EXPECT_FALSE(server_.listening());
    EXPECT_TRUE(server_.settings().enable) << "still enabled: it is tried again";
    EXPECT_EQ(server_.settings().udp_port, held.udp_port);
    holder.reset();
    // What the retry does, without waiting for it.
    ASSERT_EQ(server_.set(server_.settings(), nullptr), 0);
    EXPECT_TRUE(server_.listening());
}

} // namespace
