// The traceroute child's result on its way to the daemon: what the engine
// recorded arrives unchanged, and anything short, garbled or out of bounds
// is refused rather than half taken.
#include <gtest/gtest.h>

#include "handover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

struct engine_record {
    traceroute_result result{};
    route_hop hops[diag::kHandoverMaxHops + 1]{};

    engine_record(const char *state, int hop_count)
    {
        std::snprintf(result.state, sizeof result.state, "%s", state);
        result.response_time = 42;
        result.numOfHops = hop_count;
        result.pxRouteHops = hops;
        for (int i = 0; i < hop_count && i <= diag::kHandoverMaxHops; ++i) {
            route_hop &h = hops[i];
            std::snprintf(h.hophost, sizeof h.hophost, "r%d.test", i + 1);
            std::snprintf(h.hophost_address, sizeof h.hophost_address, "198.51.100.%d", i + 1);
            h.hophost_err_code = i + 1 == hop_count ? 3 : 11;
            std::snprintf(h.hophost_rtt_time, sizeof h.hophost_rtt_time, "5,%d", i);
        }
    }
};

std::vector<unsigned char> encoded(const traceroute_result &result)
{
    std::vector<unsigned char> out(diag::kHandoverMaxBytes);
    long n = diag::handover_encode(result, out.data(), out.size());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

TEST(Handover, RoundTripKeepsEveryField)
{
    for (int hops : {0, 1, 3, diag::kHandoverMaxHops}) {
        SCOPED_TRACE(hops);
        engine_record rec("Error_MaxHopCountExceeded", hops);
        std::vector<unsigned char> bytes = encoded(rec.result);
        diag::tracert_report report;
        ASSERT_TRUE(diag::handover_decode(bytes.data(), bytes.size(), &report));
        EXPECT_STREQ(report.state, "Error_MaxHopCountExceeded");
        EXPECT_EQ(report.response_time, 42);
        ASSERT_EQ(report.hop_count, hops);
        for (int i = 0; i < hops; ++i) {
            EXPECT_STREQ(report.hops[i].hophost, rec.hops[i].hophost);
            EXPECT_STREQ(report.hops[i].hophost_address, rec.hops[i].hophost_address);
            EXPECT_EQ(report.hops[i].hophost_err_code, rec.hops[i].hophost_err_code);
            EXPECT_STREQ(report.hops[i].hophost_rtt_time, rec.hops[i].hophost_rtt_time);
        }
    }
}

TEST(Handover, FullFieldsAndEmptyStateFitTheBound)
{
    engine_record rec("", diag::kHandoverMaxHops);
    for (route_hop &h : rec.hops) {
        std::memset(h.hophost, 'n', sizeof h.hophost - 1);
        std::memset(h.hophost_address, '9', sizeof h.hophost_address - 1);
        std::memset(h.hophost_rtt_time, '5', sizeof h.hophost_rtt_time - 1);
    }
    std::vector<unsigned char> bytes = encoded(rec.result);
    EXPECT_LE(bytes.size(), diag::kHandoverMaxBytes);
    diag::tracert_report report;
    ASSERT_TRUE(diag::handover_decode(bytes.data(), bytes.size(), &report));
    EXPECT_STREQ(report.state, "");
    EXPECT_EQ(std::strlen(report.hops[14].hophost), sizeof(route_hop::hophost) - 1);
}

TEST(Handover, HopsWithoutAnArrayAreNone)
{
    engine_record rec("Error_Internal", 4);
    rec.result.pxRouteHops = nullptr;
    std::vector<unsigned char> bytes = encoded(rec.result);
    diag::tracert_report report;
    ASSERT_TRUE(diag::handover_decode(bytes.data(), bytes.size(), &report));
    EXPECT_EQ(report.hop_count, 0);
}

TEST(Handover, EncoderRefusesWhatBreaksABound)
{
    unsigned char out[diag::kHandoverMaxBytes];
    engine_record too_many("Complete", diag::kHandoverMaxHops + 1);
    EXPECT_EQ(diag::handover_encode(too_many.result, out, sizeof out), -1);

    engine_record unterminated("Complete", 2);
    std::memset(unterminated.hops[1].hophost_rtt_time, '7', sizeof(route_hop::hophost_rtt_time));
    EXPECT_EQ(diag::handover_encode(unterminated.result, out, sizeof out), -1);

    engine_record fits("Complete", 2);
    EXPECT_EQ(diag::handover_encode(fits.result, out, 10), -1);
}

TEST(Handover, EveryTruncationIsRefused)
{
    engine_record rec("Complete", 3);
    std::vector<unsigned char> bytes = encoded(rec.result);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        diag::tracert_report report;
        EXPECT_FALSE(diag::handover_decode(bytes.data(), len, &report)) << len;
        EXPECT_STREQ(report.state, "") << len;
        EXPECT_EQ(report.hop_count, 0) << len;
    }
}

// Offsets in the encoding of a one-hop record with the state "Complete".
constexpr std::size_t kStateLength = 4;
constexpr std::size_t kHopCount = 4 + 2 + 8 + 4;
constexpr std::size_t kHostLength = kHopCount + 1;
constexpr std::size_t kHostText = kHostLength + 2;

TEST(Handover, GarbledBytesAreRefused)
{
    engine_record rec("Complete", 1);
    const std::vector<unsigned char> good = encoded(rec.result);
    ASSERT_EQ(good[kHopCount], 1);
    ASSERT_EQ(good[kHostText], 'r');

    struct garble {
        const char *what;
        void (*apply)(std::vector<unsigned char> &);
    } cases[] = {
        {"head", [](std::vector<unsigned char> &b) { b[0] = 'X'; }},
        {"tail", [](std::vector<unsigned char> &b) { b.back() ^= 1; }},
        {"stray byte", [](std::vector<unsigned char> &b) { b.push_back(0); }},
        {"more hops than the engine makes",
         [](std::vector<unsigned char> &b) { b[kHopCount] = diag::kHandoverMaxHops + 1; }},
        {"hop count beyond the data", [](std::vector<unsigned char> &b) { b[kHopCount] = 2; }},
        {"state longer than its field",
         [](std::vector<unsigned char> &b) {
             b[kStateLength] = 65;
             b[kStateLength + 1] = 0;
         }},
        {"host length beyond the data",
         [](std::vector<unsigned char> &b) { b[kHostLength + 1] = 0xff; }},
        {"NUL inside a text", [](std::vector<unsigned char> &b) { b[kHostText] = 0; }},
    };
    for (const garble &g : cases) {
        SCOPED_TRACE(g.what);
        std::vector<unsigned char> bytes = good;
        g.apply(bytes);
        diag::tracert_report report;
        EXPECT_FALSE(diag::handover_decode(bytes.data(), bytes.size(), &report));
        EXPECT_EQ(report.hop_count, 0);
    }
    diag::tracert_report report;
    EXPECT_FALSE(diag::handover_decode(nullptr, 0, &report));
}

TEST(Handover, WriteSendsTheWholeEncodingThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    engine_record rec("Complete", diag::kHandoverMaxHops);
    ASSERT_EQ(diag::handover_write(fds[1], rec.result), 0);
    ::close(fds[1]);
    std::vector<unsigned char> got(diag::kHandoverMaxBytes + 16);
    std::size_t used = 0;
    for (ssize_t n; (n = ::read(fds[0], got.data() + used, got.size() - used)) > 0;)
        used += static_cast<std::size_t>(n);
    ::close(fds[0]);
    diag::tracert_report report;
    ASSERT_TRUE(diag::handover_decode(got.data(), used, &report));
    EXPECT_EQ(report.hop_count, diag::kHandoverMaxHops);

    engine_record too_many("Complete", diag::kHandoverMaxHops + 1);
    EXPECT_EQ(diag::handover_write(-1, too_many.result), -EINVAL);
}

} // namespace
