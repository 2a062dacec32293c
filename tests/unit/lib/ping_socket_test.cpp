// The raw sockets of kolm_ping and kolm_ping6 are close-on-exec from the
// moment they exist: a caller that forks and execs while a probe is out must
// not hand them on. Each routine pings loopback in a namespace of its own and
// pauses after the answer, with its socket still open; a second thread looks
// at the descriptors meanwhile.
#include "diagnostics.h"

#include "private_loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new diag_test::PrivateLoopback);

std::set<int> socket_fds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    while (dirent *e = readdir(d)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            fds.insert(std::atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// The descriptor flags of the first socket that appears after `before`, or
// -1 if none appeared while `running`.
int flags_of_new_socket(const std::set<int> &before, const std::atomic<bool> &running)
{
    while (running) {
        for (int fd : socket_fds())
            if (!before.count(fd)) {
                int flags = fcntl(fd, F_GETFD);
                if (flags >= 0)
                    return flags;
            }
        usleep(1000);
    }
    return -1;
}

// Per namespace: only this test's own loopback stops answering.
bool write_setting(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, value, 1) == 1;
    close(fd);
    return ok;
}

struct routine_case {
    const char *name;
    int (*run)(const char *host, int interval_us, int count, int size);
    const char *loopback;
    const char *echo_ignore_all;
};

class PingSocket : public ::testing::TestWithParam<routine_case> {
protected:
    void SetUp() override
    {
        if (!diag_test::g_private_loopback)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        ASSERT_TRUE(write_setting(GetParam().echo_ignore_all, "1"));
        unlibdiagnosticsLogType = 0;
    }
};

TEST_P(PingSocket, IsCloseOnExecWhileTheProbeIsOut)
{
    const routine_case &c = GetParam();
    std::set<int> before = socket_fds();
    std::atomic<bool> running{true};
    int flags = -1;
    std::thread watcher([&] { flags = flags_of_new_socket(before, running); });
    // One probe that waits out the bound.
    int result = c.run(c.loopback, 0, 1, 56);
    running = false;
    watcher.join();
    EXPECT_EQ(result, -1);
    ASSERT_NE(flags, -1) << "no socket seen";
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

INSTANTIATE_TEST_SUITE_P(Routines, PingSocket,
                         ::testing::Values(routine_case{"ping", kolm_ping, "127.0.0.1",
                                                        "/proc/sys/net/ipv4/icmp_echo_ignore_all"},
                                           routine_case{"ping6", kolm_ping6, "::1",
                                                        "/proc/sys/net/ipv6/icmp/echo_ignore_all"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
