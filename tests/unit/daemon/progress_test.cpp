// The progress notifications' payloads: the field names subscribers read,
// and a response time only for a probe that got its reply; and when the
// broker counts as behind, which makes progress give way.
#include <gtest/gtest.h>

#include "built_table.h"
#include "progress.h"

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Progress messages for a ping probe and for a trace hop are built into a blob buffer and read
// back by field name. The ping cases differ in status, answerer and ICMP numbers, while the hop's
// values are expected to come out just as they went in.
TEST(PingProbeProgress, EachStatusWithItsFields)
{
    struct {
        diag::probe_status status;
        const char *word;
        const char *answerer;
        uint32_t type, code, expected_us;
    } cases[] = {
        {diag::probe_status::reply, "Reply", "203.0.113.9", 0, 0, 1234},
        {diag::probe_status::no_reply, "NoReply", "", 0, 0, 0},
        {diag::probe_status::error, "Error", "198.51.100.1", 3, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        built_table t;
        // All cases are given 1234 us, so the 0 expected for no_reply and error shows that the
        // builder drops the time, not that it was never set.
        diag::ping_probe_progress p{"host.test", 7, c.status, c.answerer, c.type, c.code, 1234};
        ASSERT_EQ(diag::progress_ping_probe_build(t.buf(), p), 0);
        EXPECT_EQ(t.str("Host"), "host.test");
        EXPECT_EQ(t.u32("Sequence"), 7u);
        EXPECT_EQ(t.str("Status"), c.word);
        EXPECT_EQ(t.str("HostAddress"), c.answerer);
        EXPECT_EQ(t.u32("ICMPType"), c.type);
        EXPECT_EQ(t.u32("ICMPCode"), c.code);
        EXPECT_EQ(t.u32("ResponseTimeDetailed"), c.expected_us);
    }
}

TEST(TracertHopProgress, CarriesTheHopAsTheCompletionSetDoes)
{
    built_table t;
    diag::tracert_hop_progress hop{"s.test", 2, "r2.test", "198.51.100.6", 11, "5,1"};
    ASSERT_EQ(diag::progress_tracert_hop_build(t.buf(), hop), 0);
    EXPECT_EQ(t.str("Host"), "s.test");
    EXPECT_EQ(t.u32("HopNumber"), 2u);
    EXPECT_EQ(t.str("HopHost"), "r2.test");
    EXPECT_EQ(t.str("HopHostAddress"), "198.51.100.6");
    // Type and code are not told apart here: the 11 given is passed on unchanged.
    EXPECT_EQ(t.u32("ErrorCode"), 11u);
    EXPECT_EQ(t.str("RTTimes"), "5,1");
}

// What the broker has not read counts, as the kernel charges it: small
// messages cost far more than their bytes.
TEST(ProgressBackpressure, BehindWhileTheBrokerLeavesOutputUnread)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    EXPECT_FALSE(diag::progress_bus_behind(sv[0]));
    const std::vector<char> msg(200, 'x');
    int sent = 0;
    while (!diag::progress_bus_behind(sv[0]) && write(sv[0], msg.data(), msg.size()) > 0)
        sent++;
    EXPECT_TRUE(diag::progress_bus_behind(sv[0]));
    // 64 KiB of the kernel's count are some 50 such messages, far from a full socket.
    EXPECT_GT(sent, 20);
    EXPECT_LT(sent, 100);
    std::vector<char> sink(1 << 16);
    while (read(sv[1], sink.data(), sink.size()) > 0) {
    }
    EXPECT_FALSE(diag::progress_bus_behind(sv[0]));
    close(sv[0]);
    close(sv[1]);
    EXPECT_FALSE(diag::progress_bus_behind(-1));
}

} // namespace
