// For tests that send real packets: the process moves into a network
// namespace of its own, which holds only loopback, so nothing it sends or
// binds there reaches or disturbs anyone else. Needs root.
#pragma once

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace diag_test {

inline bool g_private_loopback = false;

inline bool enter_private_loopback()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

// Registered once per test program: the namespace is entered before any test
// runs, and g_private_loopback says whether that worked.
class PrivateLoopback : public ::testing::Environment {
public:
    void SetUp() override { g_private_loopback = enter_private_loopback(); }
};

} // namespace diag_test
