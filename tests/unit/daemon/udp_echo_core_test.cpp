// The echo server's decisions, with a fake clock and requests made up here:
// what is answered and how, what is counted, who is ignored, and the bound.
#include <gtest/gtest.h>

#include "udp_echo_plus.h"
#include "udp_echo_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the echo server's core without a socket. A test builds a datagram in memory, hands it to
// receive and, if the verdict is to answer, reports through sent whether the socket took it; then
// it looks at the payload, which is answered in place, and at the statistics. Time stands still
// unless a test moves these globals, which makes timestamps and refills exact. Changed settings
// take effect only once configure passes them on. The tests at the end work on the rate bucket
// alone, with the time given as an argument.
int64_t fake_monotonic = 0;
int64_t fake_realtime = 0;
int64_t monotonic() { return fake_monotonic; }
int64_t realtime() { return fake_realtime; }
// The clock is handed over as two plain functions without an object, so the time they return has
// to live in globals. SetUp resets both, since they outlast a test.
const diag::udp_echo_clock kFakeClock{monotonic, realtime};

// Has to be 1024 or higher and differ from the server's port 7000, or the core would ignore the
// default requests.
constexpr uint16_t kClientPort = 40000;
// 2027-01-03T07:54:58.123456Z
constexpr int64_t kArrival = int64_t{1798962898} * 1000000 + 123456;

sockaddr_storage sender(const char *address, uint16_t port = kClientPort)
{
    sockaddr_storage s{};
    if (std::strchr(address, ':')) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, address, &a.sin6_addr), 1) << address;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, address, &a.sin_addr), 1) << address;
    }
    return s;
}

class EchoCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_monotonic = 5'000'000;
        // Answers are stamped 40 µs after the arrival, so mixing up the two timestamps cannot go
        // unnoticed.
        fake_realtime = kArrival + 40;
        settings_ = diag::udp_echo_default_settings();
        settings_.enable = true;
        settings_.udp_port = 7000;
        configure();
    }

    // The filter is the parsed form of the same text that goes into the settings, and the two are
    // kept in step here. Calling it without an argument also removes a filter set earlier.
    void configure(const char *source = "")
    {
        diag::udp_echo_source filter{};
        ASSERT_TRUE(diag::udp_echo_source_parse(source, &filter));
        std::strcpy(settings_.source_ip, source);
        core_.configure(settings_, filter);
    }

    // One request of `payload` bytes, answered (ok) or refused by the socket.
    diag::udp_echo_decision request(std::vector<uint8_t> &payload, const sockaddr_storage &from,
                                    bool sent_ok = true, bool to_group = false)
    {
        // The payload is both request and answer: the core writes its fields into the caller's
        // buffer, which the tests read afterwards.
        diag::udp_echo_datagram d{from, to_group, kArrival, payload};
        diag::udp_echo_decision decision = core_.receive(d);
        if (decision.verdict == diag::udp_echo_verdict::answer)
            core_.sent(decision, payload.size(), sent_ok);
        // The verdict is reached before the send, so it stays "answer" even when the socket
        // refused.
        return decision;
    }
    diag::udp_echo_decision request(std::vector<uint8_t> &payload, bool sent_ok = true)
    {
        return request(payload, sender("198.51.100.9"), sent_ok);
    }

    // A client's Echo Plus request: TestGenSN, zeroes, then its own bytes.
    static std::vector<uint8_t> echo_plus(uint32_t gen_sn, std::size_t extra = 4)
    {
        // The tail bytes run on from 0xb4 (0xa0 + 20), differ from each other and are not zero, so
        // an overwritten or shifted byte is visible.
        std::vector<uint8_t> p(diag::kEchoPlusHeaderSize + extra, 0);
        diag::echo_plus_write(p, diag::echo_plus_header{gen_sn, 0, 0, 0, 0});
        for (std::size_t i = diag::kEchoPlusHeaderSize; i < p.size(); ++i)
            p[i] = static_cast<uint8_t>(0xa0 + i);
        return p;
    }

    const diag::udp_echo_statistics &stats() const { return core_.statistics(); }

    // Kept between calls: a test changes one field and calls configure() again.
    diag::udp_echo_settings settings_{};
    diag::udp_echo_core core_{kFakeClock};
};

using diag::udp_echo_verdict;

TEST_F(EchoCore, PlainEchoAnswersTheBytesAsTheyCame)
{
    std::vector<uint8_t> payload = echo_plus(77);
    const std::vector<uint8_t> sent = payload;
    EXPECT_EQ(request(payload).verdict, udp_echo_verdict::answer);
    EXPECT_EQ(payload, sent) << "Echo Plus is off: an Echo Plus request is echoed as any other";
    std::vector<uint8_t> empty;
    EXPECT_EQ(request(empty).verdict, udp_echo_verdict::answer) << "RFC 862 echoes an empty datagram too";
}

TEST_F(EchoCore, EchoPlusFillsTheServersFieldsAndKeepsTheClients)
{
    settings_.echo_plus_enabled = true;
    configure();
    std::vector<uint8_t> payload = echo_plus(0xdeadbeef);
    const std::vector<uint8_t> asked = payload;
    const diag::udp_echo_decision d = request(payload);
    ASSERT_EQ(d.verdict, udp_echo_verdict::answer);
    EXPECT_TRUE(d.echo_plus);

    diag::echo_plus_header h{};
    ASSERT_TRUE(diag::echo_plus_read(payload, &h));
    EXPECT_EQ(h.test_gen_sn, 0xdeadbeefu);
    EXPECT_EQ(h.test_resp_sn, 1u) << "counts from 1";
    EXPECT_EQ(h.test_resp_recv_timestamp, diag::echo_plus_timestamp(kArrival)) << "the arrival, in µs";
    EXPECT_EQ(h.test_resp_reply_timestamp, diag::echo_plus_timestamp(kArrival + 40)) << "the clock at the answer";
    EXPECT_EQ(h.test_resp_reply_failure_count, 0u);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + diag::kEchoPlusHeaderSize, payload.end()),
              std::vector<uint8_t>(asked.begin() + diag::kEchoPlusHeaderSize, asked.end()));

    // One byte less than the header. It is still processed with Echo Plus on, but must not be
    // touched, not even in the fields that would fit.
    std::vector<uint8_t> short_one(diag::kEchoPlusHeaderSize - 1, 0x33);
    const std::vector<uint8_t> short_asked = short_one;
    EXPECT_FALSE(request(short_one).echo_plus);
    EXPECT_EQ(short_one, short_asked) << "too short for the header: plain echo";
}

TEST_F(EchoCore, TestRespSnCountsAnswersSentAndFailuresAreReported)
{
    settings_.echo_plus_enabled = true;
    configure();
    // Both numbers are fixed while the answer is built, before the socket's result is known. A
    // refusal therefore first shows in the next answer: the second one is built as 2/0 and fails,
    // the third as 2/1 and fails, the fourth as 2/2 and goes out, and only then does the fifth get
    // number 3.
    struct step {
        bool sent_ok;
        uint32_t resp_sn;       // in the answer built
        uint32_t failure_count; // in the answer built
    };
    // The socket refuses the second and third answers (EAGAIN, ENOBUFS):
    // their numbers go to the next answers, which report both failures.
    const step steps[] = {{true, 1, 0}, {false, 2, 0}, {false, 2, 1}, {true, 2, 2}, {true, 3, 2}};
    uint32_t gen = 100;
    for (const step &s : steps) {
        SCOPED_TRACE(gen);
        std::vector<uint8_t> payload = echo_plus(gen++);
        request(payload, s.sent_ok);
        diag::echo_plus_header h{};
        ASSERT_TRUE(diag::echo_plus_read(payload, &h));
        EXPECT_EQ(h.test_resp_sn, s.resp_sn);
        EXPECT_EQ(h.test_resp_reply_failure_count, s.failure_count);
    }
    // Each request ends up in exactly one of the two outcomes: 3 responded and 2 failed make the 5
    // received.
    EXPECT_EQ(stats().packets_received, 5u);
    EXPECT_EQ(stats().packets_responded, 3u);
    EXPECT_EQ(stats().reply_failures, 2u);
    EXPECT_EQ(stats().echo_plus_answers, 3u);
}

TEST_F(EchoCore, CountsBytesWithTheUdpHeaderAndTheArrivalTimes)
{
    EXPECT_FALSE(stats().received_any);
    std::vector<uint8_t> a(24), b(100);
    request(a);
    // Built by hand because request() stamps each datagram with kArrival, and this one must arrive
    // 2.5 s later.
    diag::udp_echo_datagram later{sender("198.51.100.9"), false, kArrival + 2'500'000, b};
    const diag::udp_echo_decision d = core_.receive(later);
    core_.sent(d, b.size(), false);
    EXPECT_EQ(stats().packets_received, 2u);
    // 8 is the size of the UDP header: 32 + 108 = 140 bytes came in, and only the first 32 went
    // out again.
    EXPECT_EQ(stats().bytes_received, (24u + 8) + (100 + 8));
    EXPECT_EQ(stats().packets_responded, 1u);
    EXPECT_EQ(stats().bytes_responded, 24u + 8) << "only what went out";
    EXPECT_TRUE(stats().received_any);
    EXPECT_EQ(stats().first_received_us, kArrival);
    EXPECT_EQ(stats().last_received_us, kArrival + 2'500'000);
}

TEST_F(EchoCore, EnabledFromDisabledStartsEveryCountAgain)
{
    settings_.echo_plus_enabled = true;
    configure();
    std::vector<uint8_t> p = echo_plus(1);
    // A failed send comes first, so the failure count is above zero before the restart and its
    // return to 0 at the end means something.
    request(p, false);
    p = echo_plus(2);
    request(p);
    ASSERT_EQ(stats().packets_received, 2u);

    // Enabled again while enabled (another port, say): nothing is cleared.
    settings_.udp_port = 7001;
    configure();
    EXPECT_EQ(stats().packets_received, 2u);

    settings_.enable = false;
    configure();
    EXPECT_EQ(stats().packets_received, 2u) << "kept for reading while off";
    p = echo_plus(3);
    EXPECT_EQ(request(p).verdict, udp_echo_verdict::ignore) << "disabled: nothing answered";
    EXPECT_EQ(stats().packets_received, 2u);

    settings_.enable = true;
    // The change from off to on is what clears the counts, not the switching off, so the last
    // figures can be read until then.
    configure();
    EXPECT_EQ(stats().packets_received, 0u);
    EXPECT_EQ(stats().packets_responded, 0u);
    EXPECT_EQ(stats().bytes_received, 0u);
    EXPECT_FALSE(stats().received_any);
    p = echo_plus(4);
    request(p);
    // The numbers inside the answers restart along with the statistics: the serial is 1 again and
    // the old failure is forgotten.
    diag::echo_plus_header h{};
    ASSERT_TRUE(diag::echo_plus_read(p, &h));
    EXPECT_EQ(h.test_resp_sn, 1u);
    EXPECT_EQ(h.test_resp_reply_failure_count, 0u);
}

TEST_F(EchoCore, AnswersOnlyTheSourceAddress)
{
    // Addresses are compared by value, not by spelling: upper case, a written-out zero group or
    // the mapped form of an IPv4 address on either side makes no difference. An empty filter lets
    // both families in.
    const struct {
        const char *filter;
        const char *from;
        bool answered;
    } cases[] = {
        {"", "198.51.100.9", true},
        {"", "2001:db8::9", true},
        {"198.51.100.9", "198.51.100.9", true},
        {"198.51.100.9", "198.51.100.10", false},
        {"198.51.100.9", "::ffff:198.51.100.9", true}, // an IPv4 sender on the dual-stack socket
        {"198.51.100.9", "::ffff:198.51.100.10", false},
        {"::ffff:198.51.100.9", "198.51.100.9", true},
        {"198.51.100.9", "2001:db8::9", false},
        {"2001:db8::9", "2001:db8::9", true},
        {"2001:DB8:0::9", "2001:db8::9", true},
        {"2001:db8::9", "2001:db8::10", false},
        {"2001:db8::9", "198.51.100.9", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " / " + c.from);
        // Going through off and on clears the counts, so each case can expect 0 or 1 instead of a
        // running total.
        settings_.enable = false;
        configure(c.filter);
        settings_.enable = true;
        configure(c.filter);
        std::vector<uint8_t> payload(8);
        const udp_echo_verdict v = request(payload, sender(c.from)).verdict;
        EXPECT_EQ(v, c.answered ? udp_echo_verdict::answer : udp_echo_verdict::ignore);
        EXPECT_EQ(stats().packets_received, c.answered ? 1u : 0u) << "another source's request is not valid";
        EXPECT_EQ(stats().reply_failures, 0u);
    }
}

TEST_F(EchoCore, IgnoresWhatNoAnswerMayGoTo)
{
    struct ignored {
        const char *why;
        sockaddr_storage from;
        bool to_group;
    };
    // Source ports below 1024 are refused, with 1023 as the edge. Port 7000 lies above that and
    // needs a rule of its own: two echo servers answering each other would pass one datagram back
    // and forth without end. The mapped group shows that the IPv4 rules also hold inside an IPv6
    // address.
    const ignored cases[] = {
        {"a broadcast", sender("198.51.100.9"), true},
        {"from the echo port", sender("198.51.100.9", 7), false},
        {"from chargen", sender("198.51.100.9", 19), false},
        {"from port 0", sender("198.51.100.9", 0), false},
        {"from the last privileged port", sender("198.51.100.9", 1023), false},
        {"from our own port (another echo server)", sender("198.51.100.9", 7000), false},
        {"from a group", sender("224.0.0.1"), false},
        {"from everyone", sender("255.255.255.255"), false},
        {"from nobody", sender("0.0.0.0"), false},
        {"from an IPv6 group", sender("ff02::1"), false},
        {"from the unspecified IPv6 address", sender("::"), false},
        {"from a mapped group", sender("::ffff:224.0.0.1"), false},
    };
    for (const ignored &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<uint8_t> payload(8);
        EXPECT_EQ(request(payload, c.from, true, c.to_group).verdict, udp_echo_verdict::ignore);
    }
    EXPECT_EQ(stats().packets_received, 0u);
    // The other side of the edge: the same address from port 1024 is answered, so the refusals
    // above came from the ports.
    std::vector<uint8_t> payload(8);
    EXPECT_EQ(request(payload, sender("198.51.100.9", 1024)).verdict, udp_echo_verdict::answer);
}

TEST_F(EchoCore, OverTheBoundRequestsAreCountedAndDropped)
{
    settings_.echo_plus_enabled = true;
    configure();
    const uint32_t burst = diag::kUdpEchoRateLimits.answer_burst;
    int answered = 0;
    // The fake monotonic clock does not move in this loop, so nothing is refilled and the burst
    // alone decides.
    for (uint32_t i = 0; i < burst + 50; ++i) {
        std::vector<uint8_t> p = echo_plus(i);
        answered += request(p).verdict == udp_echo_verdict::answer;
    }
    EXPECT_EQ(answered, static_cast<int>(burst)) << "no time passed: the burst only";
    EXPECT_EQ(stats().packets_received, burst + 50);
    EXPECT_EQ(stats().packets_responded, burst);
    // Dropped requests count as received and as reply failures although sent() is not called for
    // them, so receive itself does that counting. An ignored request, by contrast, leaves no trace
    // in the statistics.
    EXPECT_EQ(stats().reply_failures, 50u);

    // 10 ms later one answer's worth has come back.
    fake_monotonic += 1'000'000 / diag::kUdpEchoRateLimits.answers_per_s;
    std::vector<uint8_t> p = echo_plus(9999);
    ASSERT_EQ(request(p).verdict, udp_echo_verdict::answer);
    diag::echo_plus_header h{};
    ASSERT_TRUE(diag::echo_plus_read(p, &h));
    EXPECT_EQ(h.test_resp_sn, burst + 1);
    EXPECT_EQ(h.test_resp_reply_failure_count, 50u) << "the client learns of the drops";
    // The single answer that came back was spent by the request before, and the clock has not
    // moved since.
    p = echo_plus(10000);
    EXPECT_EQ(request(p).verdict, udp_echo_verdict::drop);
}

// ---- The bound itself ----------------------------------------------------------

TEST(EchoBucket, AnswersAtTheRateAfterTheBurst)
{
    // The byte limits are far above the 50 bytes each request takes, so only the number of answers
    // binds here: 100 a second after a burst of 100.
    const diag::udp_echo_rate_limits limits{100, 100, 1u << 30, 1u << 30};
    diag::udp_echo_bucket bucket(limits);
    int64_t now = 1'000'000;
    bucket.fill(now);
    int taken = 0;
    // A flood of one request every 100 µs for 3 s: 30000 requests.
    for (int i = 0; i < 30000; ++i, now += 100)
        taken += bucket.take(now, 50);
    // The burst of 100 plus 3 s at 100 a second makes 400, with one either way for rounding. Each
    // 100 µs step brings only 0.01 of an answer, so a refill that rounded every step down to
    // nothing would stop at 100.
    EXPECT_GE(taken, 100 + 300 - 1);
    EXPECT_LE(taken, 100 + 300 + 1);
}

TEST(EchoBucket, BytesAreBoundedToo)
{
    // The answer limits are wide and the byte limits bind: 10000 bytes a second, and at most 10000
    // saved up.
    const diag::udp_echo_rate_limits limits{1000, 1000, 10000, 10000};
    diag::udp_echo_bucket bucket(limits);
    bucket.fill(0);
    EXPECT_TRUE(bucket.take(0, 6000));
    EXPECT_FALSE(bucket.take(0, 6000)) << "4000 bytes left";
    EXPECT_TRUE(bucket.take(0, 4000));
    EXPECT_FALSE(bucket.take(0, 1));
    EXPECT_FALSE(bucket.take(99'999, 1000)) << "999.99 bytes after 99.999 ms";
    EXPECT_TRUE(bucket.take(100'000, 1000));
    // The quiet time is about 10000 s, worth some 100 million bytes at this rate, yet the store is
    // capped at 10000. A request of 10001 can therefore not pass at any time.
    EXPECT_FALSE(bucket.take(10'000'000'000, 10001)) << "never more than the burst, however long the quiet";
    EXPECT_TRUE(bucket.take(10'000'000'000, 10000));
}

TEST(EchoBucket, ARefusalTakesNothingAndAClockStepBackGivesNothing)
{
    // One answer a second with a burst of two, and 100 bytes in both byte limits, so the two
    // requests of 50 below use up both stores exactly.
    const diag::udp_echo_rate_limits limits{1, 2, 100, 100};
    diag::udp_echo_bucket bucket(limits);
    bucket.fill(10'000'000);
    EXPECT_FALSE(bucket.take(10'000'000, 101));
    EXPECT_TRUE(bucket.take(10'000'000, 50)) << "the refused request took no answer or byte";
    EXPECT_TRUE(bucket.take(10'000'000, 50));
    EXPECT_FALSE(bucket.take(5'000'000, 1));
    // Had the step back moved the start to 5,000,000, almost 6 s would seem to have passed here
    // and an answer would be granted. Counted from 10,000,000, it is 1 µs short of a second.
    EXPECT_FALSE(bucket.take(10'999'999, 1)) << "the step back did not move the refill's start";
    EXPECT_TRUE(bucket.take(11'000'000, 1)) << "one answer back after a second";
}

TEST(EchoBucket, TheLargestDatagramFitsTheByteBurst)
{
    // Uses the default limits. A request larger than the byte burst would be refused however long
    // the bucket rested, so the burst must cover 65535, the largest value of UDP's length field.
    diag::udp_echo_bucket bucket;
    bucket.fill(0);
    EXPECT_TRUE(bucket.take(0, 65535));
}

} // namespace
