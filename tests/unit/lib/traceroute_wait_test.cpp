// The engine's wait for an answer: interrupted by signals, flooded with ICMP
// errors meant for others, unlimited or beyond poll's range. Runs in a network
// namespace of its own that holds only loopback, so binding UDP port 33434
// there (which silences 127.0.0.1) disturbs nobody else.
#include "diagnostics.h"

#include "diag/echo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

bool g_private_loopback = false;

bool enter_private_loopback()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

class PrivateLoopback : public ::testing::Environment {
public:
    void SetUp() override { g_private_loopback = enter_private_loopback(); }
};

const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new PrivateLoopback);

// Holding UDP port 33434 on 127.0.0.1 means no port-unreachable comes back.
class SilentLoopback {
public:
    SilentLoopback()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(33434);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~SilentLoopback()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return bound_; }

    // Size and source port of the next probe that arrived, or {-1, 0}.
    std::pair<long, uint16_t> next_probe()
    {
        unsigned char datagram[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        long got = recvfrom(fd_, datagram, sizeof datagram, MSG_DONTWAIT,
                            reinterpret_cast<sockaddr *>(&from), &length);
        return {got, ntohs(from.sin_port)};
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

class TracerouteWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_private_loopback)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        unlibdiagnosticsLogType = 0;
    }
    void TearDown() override { std::free(result_.pxRouteHops); }

    int run(const char *options, int packet_length = 40)
    {
        std::free(result_.pxRouteHops);
        result_.pxRouteHops = nullptr;
        auto start = std::chrono::steady_clock::now();
        int rc = kolm_traceroute(options, packet_length, &result_);
        elapsed_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        return rc;
    }

    traceroute_result result_{};
    long long elapsed_ms_ = 0;
};

// Two waits of one second, less what the engine's whole-millisecond clock
// may round off each of them.
constexpr long long kTwoWaitsMs = 2000 - 2 * 2;

void on_alarm(int) {}

// Interrupts whatever the test thread waits in, every 20 ms, without SA_RESTART.
class AlarmStorm {
public:
    AlarmStorm()
    {
        struct sigaction action{};
        action.sa_handler = on_alarm;
        sigaction(SIGALRM, &action, &saved_);
        itimerval every{{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~AlarmStorm()
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }

private:
    struct sigaction saved_{};
};

TEST_F(TracerouteWait, SignalsDoNotCutTheWaitShort)
{
    SilentLoopback silent;
    ASSERT_TRUE(silent.bound());
    AlarmStorm storm;
    EXPECT_EQ(run("-m 1 -q 2 -w 1 127.0.0.1"), -999);
    EXPECT_STREQ(result_.state, "Error_MaxHopCountExceeded");
    EXPECT_EQ(result_.numOfHops, 1);
    EXPECT_STREQ(result_.pxRouteHops[0].hophost_rtt_time, "1,1");
    EXPECT_STREQ(result_.pxRouteHops[0].hophost, "");
    EXPECT_EQ(result_.pxRouteHops[0].hophost_err_code, 0);
    EXPECT_GE(elapsed_ms_, kTwoWaitsMs);
}

// ICMP errors of other programs' traffic: a port unreachable for another
// port, and a time exceeded for someone's echo request, both to 127.0.0.1.
void send_foreign_errors(std::atomic<bool> &stop)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char message[8 + 20 + 8];
    while (!stop) {
        for (int type : {3, 11}) {
            std::memset(message, 0, sizeof message);
            message[0] = static_cast<unsigned char>(type);
            unsigned char *quote = message + 8;
            quote[0] = 0x45;
            quote[8] = 1;
            quote[9] = type == 3 ? IPPROTO_UDP : IPPROTO_ICMP;
            uint32_t loopback = htonl(INADDR_LOOPBACK);
            std::memcpy(quote + 12, &loopback, 4);
            std::memcpy(quote + 16, &loopback, 4);
            unsigned char *udp = quote + 20;
            udp[0] = 0x9c; // source port 40000
            udp[1] = 0x40;
            udp[2] = 0x82; // destination port 33435
            udp[3] = 0x9b;
            uint16_t sum = htons(diag::internet_checksum(message));
            std::memcpy(message + 2, &sum, 2);
            sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
}

TEST_F(TracerouteWait, ForeignErrorsAreSkippedUntilTheWaitEnds)
{
    SilentLoopback silent;
    ASSERT_TRUE(silent.bound());
    std::atomic<bool> stop{false};
    std::thread flood(send_foreign_errors, std::ref(stop));
    int rc = run("-m 2 -q 1 -w 1 127.0.0.1");
    stop = true;
    flood.join();

    EXPECT_EQ(rc, -999);
    ASSERT_EQ(result_.numOfHops, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(result_.pxRouteHops[i].hophost_rtt_time, "1");
        EXPECT_STREQ(result_.pxRouteHops[i].hophost_address, "");
        EXPECT_EQ(result_.pxRouteHops[i].hophost_err_code, 0);
    }
    EXPECT_GE(elapsed_ms_, kTwoWaitsMs);
}

// Each probe leaves from a port of its own: that is what tells a late
// answer to one try from the answer to the next.
TEST_F(TracerouteWait, ShortPayloadsAreSentAs28BytesEachFromItsOwnPort)
{
    SilentLoopback silent;
    ASSERT_TRUE(silent.bound());
    EXPECT_EQ(run("-m 1 -w 1 127.0.0.1", 1), -999);
    EXPECT_STREQ(result_.pxRouteHops[0].hophost_rtt_time, "1,1,1");
    auto first = silent.next_probe();
    EXPECT_EQ(first.first, 28);
    auto previous = first;
    for (int probe = 2; probe <= 3; ++probe) {
        auto next = silent.next_probe();
        EXPECT_EQ(next.first, 28) << probe;
        EXPECT_NE(next.second, first.second) << probe;
        EXPECT_NE(next.second, previous.second) << probe;
        previous = next;
    }
    EXPECT_EQ(silent.next_probe().first, -1);
}

TEST_F(TracerouteWait, ForeignErrorsDoNotHideTheAnswer)
{
    std::atomic<bool> stop{false};
    std::thread flood(send_foreign_errors, std::ref(stop));
    int rc = run("-q 1 -w 1 127.0.0.1");
    stop = true;
    flood.join();

    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(result_.pxRouteHops[0].hophost_address, "127.0.0.1");
    EXPECT_EQ(result_.pxRouteHops[0].hophost_err_code, 3);
}

TEST_F(TracerouteWait, UnlimitedWaitSendsAllProbesThenReadsOneAnswer)
{
    EXPECT_EQ(run("-w 2147483647 127.0.0.1"), 0);
    EXPECT_STREQ(result_.state, "Complete");
    EXPECT_EQ(result_.numOfHops, 1);
    const char *rtt = result_.pxRouteHops[0].hophost_rtt_time;
    EXPECT_NE(rtt[0], '\0');
    EXPECT_EQ(std::strchr(rtt, ','), nullptr) << rtt;
    EXPECT_EQ(result_.pxRouteHops[0].hophost_err_code, 3);
}

TEST_F(TracerouteWait, WaitsBeyondPollsRangeStillWait)
{
    // 2147484 s is more milliseconds than 32 bits hold.
    EXPECT_EQ(run("-w 2147484 127.0.0.1"), 0);
    EXPECT_EQ(run("-w 2147483646 127.0.0.1"), 0);
    EXPECT_STREQ(result_.state, "Complete");
}

} // namespace
