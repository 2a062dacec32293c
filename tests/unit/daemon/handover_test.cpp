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

// A result as the engine would leave it, with its hops stored beside it. The result points into
// this object's own array, so a copied record would still refer to the hops of the first one. The
// array has one entry more than the limit, which gives the over-long case real memory behind its
// count.
struct engine_record {
    traceroute_result result{};
    route_hop hops[diag::kHandoverMaxHops + 1]{};

    engine_record(const char *state, int hop_count)
    {
        std::snprintf(result.state, sizeof result.state, "%s", state);
        result.response_time = 42;
        result.numOfHops = hop_count;
        result.pxRouteHops = hops;
        // The second condition keeps the writes inside the array even if the requested count is
        // larger; result.numOfHops still carries the count as asked.
        for (int i = 0; i < hop_count && i <= diag::kHandoverMaxHops; ++i) {
            route_hop &h = hops[i];
            std::snprintf(h.hophost, sizeof h.hophost, "r%d.test", i + 1);
            std::snprintf(h.hophost_address, sizeof h.hophost_address, "198.51.100.%d", i + 1);
            // The last hop gets 3 and those before it 11, the ICMP types for destination
            // unreachable and time exceeded. Three hops therefore carry 11, 11 and 3.
            h.hophost_err_code = i + 1 == hop_count ? 3 : 11;
            std::snprintf(h.hophost_rtt_time, sizeof h.hophost_rtt_time, "5,%d", i);
        }
    }
};

// Encodes into a buffer of the largest permitted size and cuts it to the length used. A failed
// encoding is reported and gives an empty vector, because the fatal assertions cannot be used in a
// function that returns a value.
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
        // Fatal on purpose: the loop below reads as many hops as were encoded, so the decoded
        // count has to agree first.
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
    // Each text is filled up to its last byte but one. The final byte is still zero from the
    // initialisation, so the fields are as long as they can be and yet terminated.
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
    // The count still says 4, but with no array behind it the encoder has to treat the result as
    // having no hops and must not follow the pointer.
    rec.result.pxRouteHops = nullptr;
    std::vector<unsigned char> bytes = encoded(rec.result);
    diag::tracert_report report;
    ASSERT_TRUE(diag::handover_decode(bytes.data(), bytes.size(), &report));
    EXPECT_EQ(report.hop_count, 0);
}

TEST(Handover, EncoderRefusesWhatBreaksABound)
{
    unsigned char out[diag::kHandoverMaxBytes];
    // One hop above the limit. The record's spare array entry backs it, so the refusal comes from
    // the count and not from bad memory.
    engine_record too_many("Complete", diag::kHandoverMaxHops + 1);
    EXPECT_EQ(diag::handover_encode(too_many.result, out, sizeof out), -1);

    engine_record unterminated("Complete", 2);
    // Overwriting the whole field removes its NUL. It is done to the second hop, so the first one
    // is still in order and the encoder has to refuse a result that began well.
    std::memset(unterminated.hops[1].hophost_rtt_time, '7', sizeof(route_hop::hophost_rtt_time));
    EXPECT_EQ(diag::handover_encode(unterminated.result, out, sizeof out), -1);

    engine_record fits("Complete", 2);
    // A valid result with room for just 10 bytes: the answer is -1 and not the number of bytes
    // that would fit.
    EXPECT_EQ(diag::handover_encode(fits.result, out, 10), -1);

    diag::handover_hop_detail four_tries{};
    four_tries.tries_sent = 4;
    EXPECT_EQ(diag::handover_encode_hop(1, fits.hops[0], four_tries, out, sizeof out), -1);
    EXPECT_EQ(diag::handover_encode_hop(diag::kHandoverMaxHops + 1, fits.hops[0], {}, out, sizeof out), -1);
}

TEST(Handover, EveryTruncationIsRefused)
{
    engine_record rec("Complete", 3);
    std::vector<unsigned char> bytes = encoded(rec.result);
    // The lengths run from 0 to one byte short of the whole. Some of them end exactly after a hop
    // record, where the bytes so far are well formed but the end record is missing. They are
    // refused too, and the report shows no state and no hops even though hops could be read.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        diag::tracert_report report;
        EXPECT_FALSE(diag::handover_decode(bytes.data(), len, &report)) << len;
        EXPECT_STREQ(report.state, "") << len;
        EXPECT_EQ(report.hop_count, 0) << len;
    }
}

// Offsets in the encoding of a one-hop result: the hop record first.
constexpr std::size_t kHopNumber = 4;
constexpr std::size_t kHostLength = kHopNumber + 1;
constexpr std::size_t kHostText = kHostLength + 2;
// The parts after the host text's start add up to 33, so the end record begins at 7 + 33 = 40. The
// sum holds for these text lengths alone; a longer host name or address in engine_record would
// move it.
constexpr std::size_t kHopRecord = kHostText + 7 + 2 + 12 + 4 + 2 + 3 + 1 + 2; // "r1.test", "198.51.100.1", "5,0"
// 40 + 4 + 2 + 8 + 4 = 58, where 8 is the length of "Complete". A different state text would shift
// this offset and the next.
constexpr std::size_t kEndHopCount = kHopRecord + 4 + 2 + 8 + 4;
constexpr std::size_t kEndWritten = kEndHopCount + 1;

TEST(Handover, GarbledBytesAreRefused)
{
    engine_record rec("Complete", 1);
    const std::vector<unsigned char> good = encoded(rec.result);
    // These five checks tie the offsets to the real encoding. If the layout changes, the test
    // stops here instead of garbling some other byte and passing for the wrong reason.
    ASSERT_EQ(good[kHopNumber], 1);
    ASSERT_EQ(good[kHostText], 'r');
    ASSERT_EQ(good[kHopRecord], 'T');
    ASSERT_EQ(good[kEndHopCount], 1);
    ASSERT_EQ(good[kEndWritten], 1);

    struct garble {
        const char *what;
        void (*apply)(std::vector<unsigned char> &);
    } cases[] = {
        {"head", [](std::vector<unsigned char> &b) { b[0] = 'X'; }},
        {"end record's head", [](std::vector<unsigned char> &b) { b[kHopRecord] = 'X'; }},
        {"tail", [](std::vector<unsigned char> &b) { b.back() ^= 1; }},
        {"stray byte", [](std::vector<unsigned char> &b) { b.push_back(0); }},
        {"hop out of order", [](std::vector<unsigned char> &b) { b[kHopNumber] = 2; }},
        {"hop number 0", [](std::vector<unsigned char> &b) { b[kHopNumber] = 0; }},
        {"end counts a hop that never came", [](std::vector<unsigned char> &b) { b[kEndHopCount] = 2; }},
        {"written flag neither yes nor no", [](std::vector<unsigned char> &b) { b[kEndWritten] = 7; }},
        {"host length beyond its field",
         [](std::vector<unsigned char> &b) {
             // Both length bytes are set, which makes 511 if the low byte comes first and 65281 if
             // it comes last.
             b[kHostLength] = 0xff;
             b[kHostLength + 1] = 0x01;
         }},
        {"NUL inside a text", [](std::vector<unsigned char> &b) { b[kHostText] = 0; }},
    };
    for (const garble &g : cases) {
        SCOPED_TRACE(g.what);
        // A new copy for each case, so one garbling does not carry over into the next.
        std::vector<unsigned char> bytes = good;
        g.apply(bytes);
        diag::tracert_report report;
        EXPECT_FALSE(diag::handover_decode(bytes.data(), bytes.size(), &report));
        EXPECT_EQ(report.hop_count, 0);
    }
    diag::tracert_report report;
    // No bytes at all is a refusal as well, and the null pointer must not be read.
    EXPECT_FALSE(diag::handover_decode(nullptr, 0, &report));
}

TEST(Handover, TheSameHopTwiceOrAHopAfterTheEndIsRefused)
{
    engine_record rec("Complete", 1);
    std::vector<unsigned char> hop(diag::kHandoverHopMaxBytes);
    diag::handover_hop_detail detail{};
    long n = diag::handover_encode_hop(1, rec.hops[0], detail, hop.data(), hop.size());
    ASSERT_GT(n, 0);
    hop.resize(static_cast<std::size_t>(n));
    // Hop 1 followed by hop 1 again, where the reader expects hop 2. The other sequence is a
    // complete result with a hop record behind its end.
    std::vector<unsigned char> twice = hop;
    twice.insert(twice.end(), hop.begin(), hop.end());
    std::vector<unsigned char> after_end = encoded(rec.result);
    after_end.insert(after_end.end(), hop.begin(), hop.end());
    for (const auto *bytes : {&twice, &after_end}) {
        diag::handover_reader r;
        diag::handover_reader_reset(&r);
        diag::handover_take(&r, bytes->data(), bytes->size());
        // The first hop was good and stays counted, yet the failure is remembered: finishing is
        // refused although the same bytes began correctly.
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.hops, 1);
        EXPECT_FALSE(diag::handover_finish(&r, bytes->size()));
    }
}

// The daemon reads the pipe as bytes come: each hop is taken once it has
// arrived whole, and never before.
TEST(Handover, HopsAreTakenAsTheyArriveWhole)
{
    engine_record rec("Complete", 3);
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 3; ++i) {
        diag::handover_hop_detail detail{};
        detail.tries_sent = i + 1;
        // Only the last try of each hop is answered. For the third hop, i = 2, tries 0 and 1 stay
        // unanswered with a time of 0, and try 2 gets 1500 * 3 = 4500 microseconds and type 11.
        for (int t = 0; t <= i; ++t)
            detail.tries[t] = {t == i, t == i ? 1500u * (t + 1) : 0u, static_cast<uint8_t>(t == i ? 11 : 0), 0};
        std::snprintf(detail.address, sizeof detail.address, "2001:db8:%d:ffff:ffff:ffff:ffff:ffff", i);
        unsigned char out[diag::kHandoverHopMaxBytes];
        long n = diag::handover_encode_hop(i + 1, rec.hops[i], detail, out, sizeof out);
        ASSERT_GT(n, 0);
        bytes.insert(bytes.end(), out, out + n);
    }
    // The lengths at which a hop becomes complete, found by showing a separate reader one byte
    // more each time. handover_take returns how many hops it newly took, so a 1 marks the exact
    // byte that finished a record.
    std::vector<std::size_t> ends;
    {
        diag::handover_reader probe;
        diag::handover_reader_reset(&probe);
        for (std::size_t len = 1; len <= bytes.size(); ++len)
            if (diag::handover_take(&probe, bytes.data(), len) == 1)
                ends.push_back(len);
    }
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends.back(), bytes.size());

    diag::handover_end end{};
    end.status_file_written = false;
    std::snprintf(end.source, sizeof end.source, "2001:db8::7");
    end.send_error = ENETUNREACH;
    unsigned char out[diag::kHandoverEndMaxBytes];
    long n = diag::handover_encode_end(rec.result, end, out, sizeof out);
    ASSERT_GT(n, 0);
    bytes.insert(bytes.end(), out, out + n);

    diag::handover_reader r;
    diag::handover_reader_reset(&r);
    int taken = 0;
    // One reader sees the same bytes from the start with a growing length, as the daemon would
    // after each read. It has to remember how far it got, or hops would be taken twice and the
    // running sum would exceed the expected count.
    for (std::size_t len = 0; len <= bytes.size(); ++len) {
        taken += diag::handover_take(&r, bytes.data(), len);
        int whole = 0;
        // Counts the hop records that lie wholly within the first len bytes; the sum of the hops
        // taken must equal it at each length. Incomplete data is not a failure, and the end is
        // seen with the very last byte.
        for (std::size_t e : ends)
            whole += e <= len;
        ASSERT_EQ(taken, whole) << len;
        EXPECT_FALSE(r.failed) << len;
        EXPECT_EQ(r.ended, len == bytes.size()) << len;
    }
    ASSERT_TRUE(diag::handover_finish(&r, bytes.size()));
    const diag::tracert_report &report = r.report;
    EXPECT_STREQ(report.state, "Complete");
    EXPECT_EQ(report.hop_count, 3);
    EXPECT_FALSE(report.status_file_written);
    EXPECT_STREQ(report.source, "2001:db8::7");
    EXPECT_EQ(report.send_error, ENETUNREACH);
    EXPECT_EQ(report.details[2].tries_sent, 3);
    EXPECT_TRUE(report.details[2].tries[2].answered);
    EXPECT_FALSE(report.details[2].tries[0].answered);
    EXPECT_EQ(report.details[2].tries[2].rtt_us, 4500u);
    EXPECT_EQ(report.details[2].tries[2].icmp_type, 11);
    EXPECT_STREQ(report.details[1].address, "2001:db8:1:ffff:ffff:ffff:ffff:ffff");
    EXPECT_STREQ(report.hops[1].hophost, "r2.test");
}

// A run that failed part-way ends with no hops, after the ones it handed over.
TEST(Handover, AnEndWithoutHopsMayFollowHandedOverHops)
{
    engine_record rec("Error_Internal", 2);
    std::vector<unsigned char> bytes = encoded(rec.result);
    engine_record failed("Error_Internal", 0);
    unsigned char out[diag::kHandoverEndMaxBytes];
    // Replace the end record by one that counts no hops.
    std::size_t hops_only = bytes.size() - static_cast<std::size_t>(diag::handover_encode_end(rec.result, {}, out, sizeof out));
    // Leaves the two hop records. The end record's length was measured by encoding it once more
    // from the same result, which works because it sits last in the encoding.
    bytes.resize(hops_only);
    long n = diag::handover_encode_end(failed.result, {}, out, sizeof out);
    bytes.insert(bytes.end(), out, out + n);
    diag::tracert_report report;
    ASSERT_TRUE(diag::handover_decode(bytes.data(), bytes.size(), &report));
    // The end record's count of 0 wins over the two hops already taken. Counting fewer is allowed
    // in this form, whereas an end that counts a hop which did not come is refused.
    EXPECT_EQ(report.hop_count, 0);
    EXPECT_STREQ(report.state, "Error_Internal");
}

TEST(Handover, WriteSendsTheWholeEncodingThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    engine_record rec("Complete", diag::kHandoverMaxHops);
    // Written before anything reads, in the same process, so the encoding has to fit into the
    // pipe's buffer or this call would block.
    ASSERT_EQ(diag::handover_write(fds[1], rec.result), 0);
    ::close(fds[1]);
    // The 16 spare bytes let an encoding that runs over its bound arrive and be noticed. Reading
    // stops at end of file, which comes because the write end has been closed.
    std::vector<unsigned char> got(diag::kHandoverMaxBytes + 16);
    std::size_t used = 0;
    for (ssize_t n; (n = ::read(fds[0], got.data() + used, got.size() - used)) > 0;)
        used += static_cast<std::size_t>(n);
    ::close(fds[0]);
    diag::tracert_report report;
    ASSERT_TRUE(diag::handover_decode(got.data(), used, &report));
    EXPECT_EQ(report.hop_count, diag::kHandoverMaxHops);

    engine_record too_many("Complete", diag::kHandoverMaxHops + 1);
    // The descriptor is invalid, so -EINVAL shows that the result was refused before a write was
    // tried.
    EXPECT_EQ(diag::handover_write(-1, too_many.result), -EINVAL);
}

} // namespace
