// The kernel's side of the probe engine's table, on a loopback of the test's
// own: an arrival stamp that says when a datagram came, not when it was
// read, and the checksum facts the engine's echo matching is built on.
#include "diag/echo.h"
#include "diag/probe_sys.h"
#include "diag/unique.h"

#include "private_loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new diag_test::PrivateLoopback);

using bytes = std::vector<unsigned char>;

class KernelSide : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!diag_test::g_private_loopback)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
    }
    const diag::probe_sys &sys = diag::real_probe_sys();
    std::int64_t now() const { return sys.now_us(sys.self); }
};

sockaddr_in loopback4()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

TEST_F(KernelSide, TheArrivalStampIsWhenTheDatagramCameNotWhenItWasRead)
{
    diag::unique_fd fd(sys.socket(sys.self, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in self = loopback4();
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    socklen_t length = sizeof self;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&self), &length), 0);
    int on = 1;
    if (sys.setsockopt(sys.self, fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        GTEST_SKIP() << "no receive stamps here (errno " << errno << ")";

    // Loopback delivers within the send; the datagram then waits 100 ms in
    // the socket. The host switches stamping on a moment after the first
    // socket asks (until then the kernel stamps at the read): a few tries.
    std::int64_t age = 0;
    for (int attempt = 0; attempt < 5 && age < 50'000; ++attempt) {
        std::int64_t before = now();
        unsigned char probe = 1;
        ASSERT_EQ(sys.sendto(sys.self, fd.get(), &probe, 1, reinterpret_cast<sockaddr *>(&self), sizeof self), 1);
        ::usleep(100'000);
        unsigned char room[4];
        sockaddr_storage from{};
        std::int64_t arrived = -2;
        ASSERT_EQ(sys.recvfrom(sys.self, fd.get(), room, sizeof room, &from, &arrived), 1);
        std::int64_t read_at = now();
        ASSERT_GE(arrived, 0) << "no stamp with the datagram";
        // Both clocks are read at the read; a slewing wall clock moves the
        // result by microseconds.
        EXPECT_GE(arrived, before - 5'000);
        EXPECT_LE(arrived, read_at);
        age = read_at - arrived;
    }
    EXPECT_GE(age, 50'000) << "the stamp is the read's time";

    // Without the option, no stamp: the engine falls back to its read.
    diag::unique_fd plain(sys.socket(sys.self, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(plain);
    sockaddr_in other = loopback4();
    ASSERT_EQ(::bind(plain.get(), reinterpret_cast<sockaddr *>(&other), sizeof other), 0);
    length = sizeof other;
    ASSERT_EQ(::getsockname(plain.get(), reinterpret_cast<sockaddr *>(&other), &length), 0);
    unsigned char probe = 2;
    ASSERT_EQ(::sendto(plain.get(), &probe, 1, 0, reinterpret_cast<sockaddr *>(&other), sizeof other), 1);
    unsigned char room[4];
    sockaddr_storage from{};
    std::int64_t arrived = -2;
    ASSERT_EQ(sys.recvfrom(sys.self, plain.get(), room, sizeof room, &from, &arrived), 1);
    EXPECT_EQ(arrived, -1);
    EXPECT_EQ(from.ss_family, AF_INET);
}

// An echo reply of identifier id, its checksum right or wrong: over IPv4 the
// ICMP message alone, over IPv6 with the IPv6 header (sent on a raw socket
// of protocol IPPROTO_RAW, which takes the header as given).
bytes echo_reply4(std::uint16_t id, bool right)
{
    bytes m = {0, 0, 0, 0, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0, 1,
               'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
    std::uint16_t sum = diag::internet_checksum(m);
    if (!right)
        sum ^= 0x5a5a;
    m[2] = static_cast<unsigned char>(sum >> 8);
    m[3] = static_cast<unsigned char>(sum);
    return m;
}

bytes echo_reply6(std::uint16_t id, bool right)
{
    bytes icmp = {129, 0, 0, 0, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0, 1,
                  'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
    bytes header(40, 0);
    header[0] = 0x60;
    header[5] = static_cast<unsigned char>(icmp.size());
    header[6] = 58;
    header[7] = 64;
    header[23] = 1; // source ::1
    header[39] = 1; // destination ::1
    // The pseudo-header: both addresses, the length and the next header.
    bytes summed(header.begin() + 8, header.end());
    bytes rest = {0, 0, 0, static_cast<unsigned char>(icmp.size()), 0, 0, 0, 58};
    summed.insert(summed.end(), rest.begin(), rest.end());
    summed.insert(summed.end(), icmp.begin(), icmp.end());
    std::uint16_t sum = diag::internet_checksum(summed);
    if (!right)
        sum ^= 0x5a5a;
    icmp[2] = static_cast<unsigned char>(sum >> 8);
    icmp[3] = static_cast<unsigned char>(sum);
    header.insert(header.end(), icmp.begin(), icmp.end());
    return header;
}

// The identifiers of the echo replies fd reads, up to and with `last`;
// at_offset is where the identifier sits in what the socket gives.
std::vector<int> identifiers_until(const diag::probe_sys &sys, int fd, std::size_t at_offset, int last)
{
    std::vector<int> ids;
    while (ids.empty() || ids.back() != last) {
        unsigned char room[256];
        sockaddr_storage from{};
        std::int64_t arrived = -1;
        long got = sys.recvfrom(sys.self, fd, room, sizeof room, &from, &arrived);
        if (got < 0) {
            // A datagram whose checksum fails is dropped at the read: EAGAIN too.
            if (errno != EAGAIN || sys.wait_readable(sys.self, fd, 5'000) != 1)
                break;
            continue;
        }
        if (static_cast<std::size_t>(got) >= at_offset + 2)
            ids.push_back(room[at_offset] << 8 | room[at_offset + 1]);
    }
    return ids;
}

// Why the engine checks IPv4 echo replies' checksums itself and IPv6 ones
// not: Linux hands a raw ICMP socket whatever came, but drops an ICMPv6
// message whose checksum fails before a raw ICMPv6 socket sees it.
TEST_F(KernelSide, ARawIcmpv6SocketGetsOnlyVerifiedChecksumsARawIcmpSocketGetsAll)
{
    diag::unique_fd rx6(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    diag::unique_fd tx6(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    diag::unique_fd rx4(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    diag::unique_fd tx4(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    ASSERT_TRUE(rx6 && tx6 && rx4 && tx4);
    int offset = 2; // as the engine sets it
    ASSERT_EQ(::setsockopt(rx6.get(), SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset), 0);

    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_addr = in6addr_loopback;
    for (auto [id, right] : {std::pair{0x1111, false}, std::pair{0x2222, true}}) {
        bytes d = echo_reply6(static_cast<std::uint16_t>(id), right);
        ASSERT_EQ(::sendto(tx6.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to6), sizeof to6),
                  static_cast<ssize_t>(d.size()));
    }
    sockaddr_in to4 = loopback4();
    for (auto [id, right] : {std::pair{0x3333, false}, std::pair{0x4444, true}}) {
        bytes m = echo_reply4(static_cast<std::uint16_t>(id), right);
        ASSERT_EQ(::sendto(tx4.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to4), sizeof to4),
                  static_cast<ssize_t>(m.size()));
    }
    // Each wrong one was sent first: it is read, or dropped, before the right one.
    EXPECT_EQ(identifiers_until(sys, rx6.get(), 4, 0x2222), (std::vector<int>{0x2222}));
    EXPECT_EQ(identifiers_until(sys, rx4.get(), 20 + 4, 0x4444), (std::vector<int>{0x3333, 0x4444}));
}

} // namespace
