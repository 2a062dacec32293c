// The probe engine's UDP echo probes, against a scripted network and clock:
// which datagram is taken for which probe (its number, its bytes, its
// source), what an ICMP error on the socket does, when probes leave, and
// the socket they leave from. A few rows then run on a loopback of the
// test's own, against the kernel's own UDP.
#include "diag/probe_engine.h"
#include "diag/probe_sys.h"
#include "diag/unique.h"

#include "fake_network.h"
#include "private_loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Registering at namespace scope puts the environment in place before the tests are run;
// GoogleTest owns the object from then on and runs its SetUp ahead of the first test.
// KernelUdpEcho later reads diag_test::g_private_loopback to decide whether it can run. The rows
// against the fake network don't look at that flag.
const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new diag_test::PrivateLoopback);

using fake::address;
using fake::bytes;
using fake::network;
using fake::sent_datagram;

// In microseconds, like the other times handed to the fake network: one second. The late and
// reordered rows below are built around it, so changing it shifts which probe is out when their
// answers arrive.
constexpr std::int64_t kWait = 1'000'000;
constexpr std::uint16_t kPort = 7;
// Echo Plus's layout: the number, then the server's 16 bytes, then data.
constexpr std::size_t kServerAt = 4;
// With the number in bytes 0 to 3, the server's range is bytes 4 to 19. The default 24-byte
// payload therefore leaves bytes 20 to 23 as data that must come back unchanged.
constexpr std::size_t kServerBytes = 16;

// The server's range ends at byte 20, so a smaller size is refused by the engine unless the caller
// also clears the server fields, as the plain-layout test does. Callers that care about pacing set
// interval_us themselves.
diag::probe_plan udp_echo_plan(const char *destination, int count, std::size_t size = 24)
{
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::udp_echo;
    plan.destination = address(destination, kPort);
    plan.count = count;
    plan.wait_us = kWait;
    plan.payload_size = size;
    plan.server_bytes_at = kServerAt;
    plan.server_bytes = kServerBytes;
    return plan;
}

// What happened to each probe: "n:answerer@ms", "n:-" (silent),
// "n:E<errno>@ms" (an ICMP error on the socket), "n:F<errno>" (send failed).
struct recorder {
    std::vector<std::string> outcomes;
    std::vector<std::int64_t> sent_at;
    // Set by run() so that sends can be stamped with the fake clock. The kernel test leaves it
    // null, and sent events are then ignored.
    const network *net = nullptr;

    // The engine hands back the context pointer it was built with, so that pointer has to be a
    // recorder that outlives the engine.
    static diag::probe_next on_report(void *self, const diag::probe_report &r)
    {
        auto &me = *static_cast<recorder *>(self);
        const std::string n = std::to_string(r.number) + ":";
        switch (r.event) {
        case diag::probe_event::sent:
            if (me.net)
                me.sent_at.push_back(me.net->now_us);
            break;
        // An answered probe is not necessarily an echoed one: an ICMP error on the socket also
        // ends the probe with this event, and echo_reply tells the two apart. The division cuts
        // the round trip to whole milliseconds, so 20'000 us is written as "@20".
        case diag::probe_event::answered:
            if (r.echo_reply)
                me.outcomes.push_back(n + fake::text_of(r.answerer) + "@" + std::to_string(r.rtt_us / 1000));
            else
                me.outcomes.push_back(n + "E" + std::to_string(r.error) + "@" + std::to_string(r.rtt_us / 1000));
            break;
        case diag::probe_event::timed_out:
            me.outcomes.push_back(n + "-");
            break;
        case diag::probe_event::send_failed:
            me.outcomes.push_back(n + "F" + std::to_string(r.error));
            break;
        }
        // The recorder doesn't stop a run early, so a run ends because its probes are used up or
        // because the engine failed.
        return diag::probe_next::go_on;
    }
};

struct run_result {
    diag::probe_end end;
    unsigned long skipped;
    std::vector<std::string> outcomes;
};

// Runs a plan to its end on the fake network and gathers what the tests compare. The skipped count
// is read after run_blocking returns, so it includes datagrams and errors dropped at any point in
// the run. A failed start is recorded as a test failure but doesn't leave this function.
run_result run(network &net, const diag::probe_plan &plan, recorder &rec)
{
    rec.net = &net;
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, plan, recorder::on_report, nullptr, &rec);
    EXPECT_EQ(engine.start(), 0);
    diag::probe_end end = diag::run_blocking(engine);
    return {end, engine.skipped(), rec.outcomes};
}

// Reads the number in network byte order: {0, 0, 0, 2} gives 2. The payload must hold at least
// four bytes, which is why the test with 1-byte and 3-byte payloads brings a responder of its own.
std::uint32_t number_of(const bytes &payload)
{
    return std::uint32_t{payload[0]} << 24 | std::uint32_t{payload[1]} << 16 | std::uint32_t{payload[2]} << 8 |
           payload[3];
}

// ---- Which answer is taken, both families ----------------------------------

enum class answer_kind {
    // In the answers below, a reply that alters bytes 4 to 19 or none at all is accepted. A change
    // of source, length, number or later data makes it a stranger, which is skipped without ending
    // the probe.
    echo_plus,      // the server's fields filled in, the rest as sent
    plain,          // every byte as sent (an RFC 862 server)
    duplicated,     // an Echo Plus answer, and again 1 ms later
    other_host,     // the probe's bytes, from another address
    other_port,     // the probe's bytes, from the destination's address but another port
    other_number,   // the number's last byte changed
    other_data,     // a byte past the server's fields changed
    shorter,        // one byte short
    longer,         // one byte more
    refused,        // ICMP port unreachable: ECONNREFUSED on the socket
    unreachable,    // ICMP host unreachable from a router: EHOSTUNREACH
};

struct scripted_answer {
    int probe; // 1-based
    // Counted from the moment this probe was sent, not from the start of the run.
    std::int64_t delay_us;
    answer_kind kind;
};

// Installs a responder that turns the table into deliveries as probes leave. The answers are
// copied into the lambda, but target and other are kept as pointers, so the strings must live as
// long as the network; the caller passes literals.
void script(network &net, const std::vector<scripted_answer> &answers, const char *target, const char *other)
{
    net.responder = [answers, target, other](network &n, const sent_datagram &d) {
        const int number = static_cast<int>(number_of(d.data));
        for (const auto &a : answers) {
            // The loop goes on after a match because a probe may have several entries: "foreign
            // sources" gives probe 1 two strangers at 1 and 2 ms, then its real answer at 3 ms.
            if (a.probe != number)
                continue;
            const auto from = address(target, kPort);
            const std::int64_t at = d.at_us + a.delay_us;
            bytes answer = d.data;
            switch (a.kind) {
            case answer_kind::echo_plus:
            case answer_kind::duplicated:
                // Fills bytes 4 to 19 with 0xa4 to 0xb3. None of these is zero, while the probe
                // carries zeros there, so the answer is accepted only if the engine leaves the
                // whole range out of its comparison.
                for (std::size_t i = kServerAt; i < kServerAt + kServerBytes; ++i)
                    answer[i] = static_cast<unsigned char>(0xa0 + i);
                n.deliver(at, d.fd, answer, from);
                // In the "duplicated" row the first copy ends probe 1 at 5 ms and probe 2 leaves
                // then. The second copy lands at 6 ms, while probe 2 is out, and is skipped
                // because it carries number 1.
                if (a.kind == answer_kind::duplicated)
                    n.deliver(at + 1'000, d.fd, answer, from);
                break;
            case answer_kind::plain:
                n.deliver(at, d.fd, answer, from);
                break;
            case answer_kind::other_host:
                n.deliver(at, d.fd, answer, address(other, kPort));
                break;
            case answer_kind::other_port:
                n.deliver(at, d.fd, answer, address(target, kPort + 1));
                break;
            case answer_kind::other_number:
                // Flips the lowest bit, so probe 1's answer claims number 0, which no probe
                // carries since numbering starts at 1.
                answer[3] ^= 0x01;
                n.deliver(at, d.fd, answer, from);
                break;
            case answer_kind::other_data:
                // The last byte of the 24 is byte 23, beyond the server's range, so this change
                // must be noticed.
                answer.back() ^= 0x01;
                n.deliver(at, d.fd, answer, from);
                break;
            case answer_kind::shorter:
                answer.pop_back();
                n.deliver(at, d.fd, answer, from);
                break;
            case answer_kind::longer:
                answer.push_back(0);
                n.deliver(at, d.fd, answer, from);
                break;
            case answer_kind::refused:
                // Delivered as an errno on the socket rather than as a datagram, which is how a
                // connected UDP socket learns of an ICMP error. It carries no probe number, so the
                // engine can only tie it to the probe that is out.
                n.deliver_error(at, d.fd, ECONNREFUSED);
                break;
            case answer_kind::unreachable:
                n.deliver_error(at, d.fd, EHOSTUNREACH);
                break;
            }
        }
    };
}

struct answer_case {
    const char *name;
    std::vector<scripted_answer> answers;
    std::vector<std::string> expected; // per probe
    // Datagrams and socket errors the engine read but credited to no probe.
    unsigned long skipped;
    int count = 2;
    std::int64_t interval_us = 0;
};

class UdpEchoAnswers : public ::testing::TestWithParam<const char *> {};

TEST_P(UdpEchoAnswers, EachProbeTakesOnlyItsOwnAnswerAndEveryProbeLeaves)
{
    const bool v6 = std::string(GetParam()) == "v6";
    const char *target = v6 ? "2001:db8:2::9" : "203.0.113.9";
    const char *other = v6 ? "2001:db8:2::10" : "203.0.113.10";
    const std::string T = target;
    const std::string refused = "E" + std::to_string(ECONNREFUSED), unreachable = "E" + std::to_string(EHOSTUNREACH);

    // The late rows follow from the one-second wait. In "late by half a wait" probe 2 leaves at
    // 1000 ms, probe 1's answer comes at 1500 ms and is skipped, and probe 2's own comes at 1800
    // ms, hence "@800". In "late by two waits" the answer lands at 2000 ms, exactly at probe 2's
    // deadline, and still counts as skipped. In "reordered" probe 3 leaves at 1100 ms, so the
    // answer at 1300 ms finds it out. In the last row the 100 ms interval holds probe 2 back until
    // after the error at 2 ms.
    const answer_case cases[] = {
        {"on time", {{1, 10'000, answer_kind::echo_plus}, {2, 20'000, answer_kind::echo_plus}},
         {"1:" + T + "@10", "2:" + T + "@20"}, 0},
        {"a plain echo server", {{1, 3'000, answer_kind::plain}, {2, 4'000, answer_kind::plain}},
         {"1:" + T + "@3", "2:" + T + "@4"}, 0},
        // Probe 1's answer comes half a wait after its deadline, while probe 2 is out.
        {"late by half a wait", {{1, 1'500'000, answer_kind::echo_plus}, {2, 800'000, answer_kind::echo_plus}},
         {"1:-", "2:" + T + "@800"}, 1},
        {"late by two waits", {{1, 2'000'000, answer_kind::echo_plus}}, {"1:-", "2:-"}, 1},
        {"duplicated", {{1, 5'000, answer_kind::duplicated}, {2, 5'000, answer_kind::echo_plus}},
         {"1:" + T + "@5", "2:" + T + "@5"}, 1},
        // Probe 2's answer overtakes probe 1's late one, which comes while probe 3 is out.
        {"reordered", {{1, 1'300'000, answer_kind::echo_plus}, {2, 100'000, answer_kind::echo_plus},
                       {3, 500'000, answer_kind::echo_plus}},
         {"1:-", "2:" + T + "@100", "3:" + T + "@500"}, 1, 3},
        {"foreign sources", {{1, 1'000, answer_kind::other_host}, {1, 2'000, answer_kind::other_port},
                             {1, 3'000, answer_kind::echo_plus}, {2, 1'000, answer_kind::echo_plus}},
         {"1:" + T + "@3", "2:" + T + "@1"}, 2},
        {"answers that do not carry the probe back",
         {{1, 1'000, answer_kind::other_number}, {1, 2'000, answer_kind::other_data}, {1, 3'000, answer_kind::shorter},
          {1, 4'000, answer_kind::longer}, {1, 5'000, answer_kind::echo_plus}, {2, 1'000, answer_kind::echo_plus}},
         {"1:" + T + "@5", "2:" + T + "@1"}, 4},
        // A closed port ends each probe at once, and every probe still leaves.
        {"a refused port", {{1, 2'000, answer_kind::refused}, {2, 3'000, answer_kind::refused},
                            {3, 4'000, answer_kind::refused}},
         {"1:" + refused + "@2", "2:" + refused + "@3", "3:" + refused + "@4"}, 0, 3},
        {"an unreachable host", {{1, 2'000, answer_kind::unreachable}, {2, 1'000, answer_kind::echo_plus}},
         {"1:" + unreachable + "@2", "2:" + T + "@1"}, 0},
        // Reported when no probe is out: it belongs to none.
        {"an error after the probe ended", {{1, 1'000, answer_kind::echo_plus}, {1, 2'000, answer_kind::refused},
                                            {2, 1'000, answer_kind::echo_plus}},
         {"1:" + T + "@1", "2:" + T + "@1"}, 1, 2, 100'000},
    };
    // A fresh network and recorder per row keep clock, sockets and outcomes from carrying over
    // into the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net;
        net.local = address(v6 ? "2001:db8:1::2" : "198.51.100.2");
        script(net, c.answers, target, other);
        recorder rec;
        auto plan = udp_echo_plan(target, c.count);
        plan.interval_us = c.interval_us;
        auto got = run(net, plan, rec);
        EXPECT_EQ(got.end, diag::probe_end::finished);
        EXPECT_EQ(got.outcomes, c.expected);
        EXPECT_EQ(got.skipped, c.skipped);
        // Fatal on a mismatch, because the loop below compares against sends[0]. Silent and
        // refused probes count too: losing one must not shorten the run.
        ASSERT_EQ(net.sends.size(), static_cast<std::size_t>(c.count));
        for (std::size_t i = 0; i < net.sends.size(); ++i) {
            const auto &d = net.sends[i];
            EXPECT_EQ(d.fd, net.sends[0].fd) << "one socket for the run";
            EXPECT_EQ(fake::text_of(d.to), T);
            EXPECT_EQ(ntohs(v6 ? reinterpret_cast<const sockaddr_in6 &>(d.to).sin6_port
                               : reinterpret_cast<const sockaddr_in &>(d.to).sin_port),
                      kPort);
            ASSERT_EQ(d.data.size(), 24u);
            // Numbers on the wire start at 1 and follow the order of sending.
            EXPECT_EQ(number_of(d.data), i + 1);
            EXPECT_EQ(bytes(d.data.begin() + 4, d.data.begin() + 20), bytes(16, 0)) << "the server's bytes";
            // The data after the server's range is the same for all probes of a run; what differs
            // between two probes is the number.
            EXPECT_EQ(bytes(d.data.begin() + 20, d.data.end()),
                      bytes(net.sends[0].data.begin() + 20, net.sends[0].data.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpEchoAnswers, ::testing::Values("v4", "v6"));

// Without server bytes the whole datagram must come back; the run's random
// bytes follow the number, and a payload shorter than the number carries
// its low bytes.
TEST(UdpEchoPayload, ThePlainLayoutCarriesTheNumberAndTheRunsBytes)
{
    struct size_case {
        std::size_t size;
        bytes first_of_probe_2;
    };
    // Size 1 has room for the number's lowest byte only, so probe 2 is {2}; size 3 holds the low
    // three bytes. At size 8 the full number is followed by four of the run's bytes, which can't
    // be predicted and so aren't listed.
    const size_case cases[] = {{1, {2}}, {3, {0, 0, 2}}, {8, {0, 0, 0, 2}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        network net;
        // Each probe first gets a damaged copy at 1 ms, then the true one at 2 ms. That gives "@2"
        // for both probes and two skipped datagrams. With size 1 the damaged byte is the number
        // itself.
        net.responder = [](network &n, const sent_datagram &d) {
            bytes answer = d.data;
            answer.back() ^= 0x80; // not the probe: every byte counts
            n.deliver(d.at_us + 1'000, d.fd, answer, address("203.0.113.9", kPort));
            n.deliver(d.at_us + 2'000, d.fd, d.data, address("203.0.113.9", kPort));
        };
        auto plan = udp_echo_plan("203.0.113.9", 2, c.size);
        // Both fields go to zero, since a range of bytes 4 to 19 would not fit in these payloads
        // and the engine would refuse the plan.
        plan.server_bytes_at = plan.server_bytes = 0;
        recorder rec;
        auto got = run(net, plan, rec);
        EXPECT_EQ(got.outcomes, (std::vector<std::string>{"1:203.0.113.9@2", "2:203.0.113.9@2"}));
        EXPECT_EQ(got.skipped, 2u);
        ASSERT_EQ(net.sends.size(), 2u);
        EXPECT_EQ(bytes(net.sends[1].data.begin(), net.sends[1].data.begin() + c.first_of_probe_2.size()),
                  c.first_of_probe_2);
    }
    // Two runs draw bytes of their own (16 of them: equal by chance once in 2^128).
    bytes first, second;
    // What matters here is the bytes sent, so no responder is set. The comparison starts at byte 4
    // because both runs number their single probe 1.
    for (bytes *out : {&first, &second}) {
        network net;
        recorder rec;
        auto plan = udp_echo_plan("203.0.113.9", 1, 40);
        plan.server_bytes_at = plan.server_bytes = 0;
        run(net, plan, rec);
        *out = bytes(net.sends[0].data.begin() + 4, net.sends[0].data.end());
    }
    EXPECT_NE(first, second);
}

// ---- When probes leave ------------------------------------------------------

TEST(UdpEchoSchedule, AProbeLeavesAnIntervalAfterTheOneBeforeAndNeverBeforeItEnded)
{
    struct schedule_case {
        const char *name;
        std::int64_t delay_us; // < 0: silent
        std::int64_t interval_us;
        std::vector<std::int64_t> gaps_us; // between sends
        std::int64_t run_us;               // from the start to the end
    };
    // The run times follow from the sends. In the first row probes leave at 0, 250 and 500 ms and
    // the last answer comes 1 ms later, giving 501 ms. In the second the answer is slower than the
    // interval, so the next probe leaves as soon as it arrives: three times 300 ms. Without an
    // interval, 500 probes a second means 2 ms between sends, so they leave at 0, 2 and 4 ms and
    // the run ends at 5 ms.
    const schedule_case cases[] = {
        {"answered within the interval", 1'000, 250'000, {250'000, 250'000}, 500'000 + 1'000},
        {"answered after the interval", 300'000, 250'000, {300'000, 300'000}, 900'000},
        {"silent, interval shorter than the wait", -1, 250'000, {kWait, kWait}, 3 * kWait},
        // The run's own budget, 500 probes a second, still paces them.
        {"no interval", 1'000, 0, {2'000, 2'000}, 5'000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net;
        const std::int64_t delay = c.delay_us;
        net.responder = [delay](network &n, const sent_datagram &d) {
            if (delay >= 0)
                n.deliver(d.at_us + delay, d.fd, d.data, address("203.0.113.9", kPort));
        };
        auto plan = udp_echo_plan("203.0.113.9", 3);
        plan.interval_us = c.interval_us;
        recorder rec;
        const std::int64_t start = net.now_us;
        auto got = run(net, plan, rec);
        EXPECT_EQ(got.end, diag::probe_end::finished);
        ASSERT_EQ(net.sends.size(), 3u);
        EXPECT_EQ((std::vector<std::int64_t>{net.sends[1].at_us - net.sends[0].at_us,
                                             net.sends[2].at_us - net.sends[1].at_us}),
                  c.gaps_us);
        EXPECT_EQ(net.now_us - start, c.run_us) << "no interval after the last";
    }
}

// ---- Sends --------------------------------------------------------------------

TEST(UdpEchoSends, APendingErrorAtASendIsTriedOnceMoreAndASecondFailureIsTheSends)
{
    struct send_case {
        const char *name;
        int error;
        int failing_tries; // of probe 2's send (-1: every one)
        diag::probe_end end;
        std::vector<std::string> expected;
    };
    const std::string refused = std::to_string(ECONNREFUSED);
    // Probe 2's send is the one that fails. With one refused try the repeat goes through and all
    // three probes are answered. When the repeat is refused too, the probe is reported as a failed
    // send and the run ends, so probe 3 never leaves. The ENOBUFS row also fails just one try: a
    // repeat would have succeeded, so the failed end proves that none was made.
    const send_case cases[] = {
        {"a report left from before", ECONNREFUSED, 1, diag::probe_end::finished,
         {"1:203.0.113.9@1", "2:203.0.113.9@1", "3:203.0.113.9@1"}},
        {"a port that stays closed", ECONNREFUSED, -1, diag::probe_end::failed, {"1:203.0.113.9@1", "2:F" + refused}},
        // Not an ICMP report: the send's own failure at once.
        {"no buffer", ENOBUFS, 1, diag::probe_end::failed, {"1:203.0.113.9@1", "2:F" + std::to_string(ENOBUFS)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net;
        net.fail_send_number = 2;
        net.fail_send_errno = c.error;
        net.fail_send_tries = c.failing_tries;
        net.responder = [](network &n, const sent_datagram &d) {
            n.deliver(d.at_us + 1'000, d.fd, d.data, address("203.0.113.9", kPort));
        };
        recorder rec;
        auto plan = udp_echo_plan("203.0.113.9", 3);
        // The responder returns datagrams unchanged, so the plan sets no bytes aside for a server
        // and the whole payload is compared.
        plan.server_bytes = 0;
        auto got = run(net, plan, rec);
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.outcomes, c.expected);
    }
}

TEST(UdpEchoSends, OneConnectedSocketOfTheDeviceAndClassAsked)
{
    for (const char *destination : {"203.0.113.9", "2001:db8:3::9"}) {
        SCOPED_TRACE(destination);
        const bool v6 = std::strchr(destination, ':') != nullptr;
        network net;
        net.local = address(v6 ? "2001:db8:1::7" : "198.51.100.7");
        auto plan = udp_echo_plan(destination, 2);
        std::snprintf(plan.interface, sizeof plan.interface, "%s", "eth1");
        // DSCP 46 sits in the upper six bits of the traffic class byte, above the two ECN bits,
        // which makes the byte 184.
        plan.traffic_class = 46 << 2;
        {
            // The inner block ends the engine's life before open_count() is checked below, so the
            // zero there shows that the engine's destructor closes its socket.
            diag::probe_sys sys = net.sys();
            diag::probe_engine engine(sys, plan, nullptr, nullptr, nullptr);
            ASSERT_EQ(engine.start(), 0);
            EXPECT_EQ(net.opened, 1) << "no socket besides the probes' own: the source is its address";
            EXPECT_EQ(fake::text_of(engine.source()), v6 ? "2001:db8:1::7" : "198.51.100.7");
            const auto &s = net.sockets.at(engine.receive_fd());
            EXPECT_EQ(s.domain, v6 ? AF_INET6 : AF_INET);
            EXPECT_EQ(s.type, SOCK_DGRAM);
            EXPECT_TRUE(s.connected);
            EXPECT_EQ(fake::text_of(s.peer), destination);
            EXPECT_EQ(s.device, "eth1");
            EXPECT_EQ(s.traffic_class, 46 << 2);
            // The engine was built without callbacks, so this also shows that a run needs no one
            // listening to its reports.
            diag::run_blocking(engine);
            EXPECT_EQ(net.sends.size(), 2u);
        }
        EXPECT_EQ(net.open_count(), 0);
    }
    // No route: the connect fails, and so does the start.
    network none;
    // A zeroed local address is how the fake network is told that it has no route. start() returns
    // the errno negated, while error() gives it positive.
    none.local = sockaddr_storage{};
    diag::probe_sys sys = none.sys();
    diag::probe_engine engine(sys, udp_echo_plan("203.0.113.9", 1), nullptr, nullptr, nullptr);
    EXPECT_EQ(engine.start(), -ENETUNREACH);
    EXPECT_EQ(engine.end(), diag::probe_end::failed);
    EXPECT_EQ(engine.error(), ENETUNREACH);
}

TEST(UdpEchoPlans, OutOfBoundsPlansAreRefused)
{
    struct plan_case {
        const char *name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*change)(diag::probe_plan &);
    };
    // The server rows sit just past the limits: a range starting at 3 would cover the number's
    // last byte, and 4 + 16 = 20 bytes don't fit in 19. Refusal must come before a socket is
    // opened, which the check on net.opened holds the engine to.
    const plan_case cases[] = {
        {"no port", [](diag::probe_plan &p) { p.destination = address("203.0.113.9"); }},
        {"no payload", [](diag::probe_plan &p) { p.payload_size = 0; }},
        {"more than a datagram carries", [](diag::probe_plan &p) { p.payload_size = diag::kUdpEchoMaxPayload + 1; }},
        {"server bytes over the number", [](diag::probe_plan &p) { p.server_bytes_at = 3; }},
        {"server bytes beyond the payload", [](diag::probe_plan &p) { p.payload_size = 19; }},
        {"a negative interval", [](diag::probe_plan &p) { p.interval_us = -1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net;
        auto plan = udp_echo_plan("203.0.113.9", 1);
        c.change(plan);
        diag::probe_sys sys = net.sys();
        diag::probe_engine engine(sys, plan, nullptr, nullptr, nullptr);
        EXPECT_EQ(engine.start(), -EINVAL);
        EXPECT_EQ(net.opened, 0);
    }
    // The accepted side of the same limit: 20 bytes hold the number and the server's range with no
    // data after them.
    network net;
    auto plan = udp_echo_plan("203.0.113.9", 1, 20); // the server's bytes end the payload
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, plan, nullptr, nullptr, nullptr);
    EXPECT_EQ(engine.start(), 0);
}

// ---- The kernel's UDP, on a loopback of the test's own ------------------------

class KernelUdpEcho : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so no server is started on the host's
    // own loopback.
    void SetUp() override
    {
        if (!diag_test::g_private_loopback)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
    }
};

// A server on 127.0.0.1 that answers as an Echo Plus server would (its
// bytes filled in) until it has answered `answers` requests.
struct loopback_server {
    diag::unique_fd fd;
    std::uint16_t port = 0;
    std::thread thread;

    // The number of answers must match the requests the test sends: the thread blocks in recvfrom
    // until it has served them all, and the destructor waits for it.
    explicit loopback_server(int answers)
    {
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof self;
        // The port in self is zero, so the kernel picks a free one and getsockname reads it back.
        // If a step fails, port stays 0 and no thread starts; the test checks for that 0 first.
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&self), &length) != 0)
            return;
        port = ntohs(self.sin_port);
        // Started last, once the socket is bound and the port known. The thread uses this object
        // through `this`, so the server has to stay where it was built.
        thread = std::thread([this, answers] {
            for (int i = 0; i < answers; ++i) {
                unsigned char room[512];
                sockaddr_in from{};
                socklen_t from_length = sizeof from;
                long got = ::recvfrom(fd.get(), room, sizeof room, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
                // Ends the thread on a receive error as well as on a datagram too short for the
                // number and the server's 16 bytes.
                if (got < 20)
                    return;
                // Byte 7 lies within the server's range, so the answer differs from the probe and
                // is still accepted under the plan's server fields.
                room[7] = static_cast<unsigned char>(i + 1); // TestRespSN
                ::sendto(fd.get(), room, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr *>(&from),
                         from_length);
            }
        });
    }
    // The join comes before the members are destroyed, so the descriptor stays open while the
    // thread may still use it.
    ~loopback_server()
    {
        if (thread.joinable())
            thread.join();
    }
};

TEST_F(KernelUdpEcho, AnswersCountAndAClosedPortIsReportedAsRefused)
{
    loopback_server server(2);
    ASSERT_NE(server.port, 0);
    struct kernel_case {
        std::uint16_t port;
        std::string expected_prefix; // of every outcome
    };
    // The first row uses up both of the server's answers. The second aims one port higher, where
    // nothing listens in this namespace, so the kernel itself returns port unreachable and the
    // connected socket reports ECONNREFUSED.
    const kernel_case cases[] = {{server.port, "127.0.0.1@"},
                                 {static_cast<std::uint16_t>(server.port + 1), "E" + std::to_string(ECONNREFUSED) + "@"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        diag::probe_plan plan;
        plan.kind = diag::probe_kind::udp_echo;
        plan.destination = address("127.0.0.1", c.port);
        plan.count = 2;
        plan.wait_us = 2'000'000;
        plan.payload_size = 24;
        plan.server_bytes_at = kServerAt;
        plan.server_bytes = kServerBytes;
        recorder rec;
        diag::probe_engine engine(diag::real_probe_sys(), plan, recorder::on_report, nullptr, &rec);
        ASSERT_EQ(engine.start(), 0);
        EXPECT_EQ(fake::text_of(engine.source()), "127.0.0.1");
        EXPECT_EQ(diag::run_blocking(engine), diag::probe_end::finished);
        ASSERT_EQ(rec.outcomes.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            // Only the part before the round-trip time is compared, because real timing varies
            // from run to run.
            const std::string want = std::to_string(i + 1) + ":" + c.expected_prefix;
            EXPECT_EQ(rec.outcomes[static_cast<std::size_t>(i)].substr(0, want.size()), want)
                << rec.outcomes[static_cast<std::size_t>(i)];
        }
        // A refused probe still counts as sent: the error arrived after its datagram had left.
        EXPECT_EQ(engine.sent(), 2);
    }
}

} // namespace
