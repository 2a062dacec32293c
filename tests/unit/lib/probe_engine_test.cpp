// The probe engine's schedule and matching, against a scripted network and
// clock: which answer is taken for which probe, when probes leave, and how a
// run ends.
#include "diag/probe_engine.h"

#include "fake_network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fake::address;
using fake::bytes;
using fake::network;
using fake::sent_datagram;

// Drives the probe engine against a scripted network and clock, so delays are exact and each case
// has one right result. A responder on the network sees a datagram as it leaves and queues answers
// at chosen times; the engine's reports go into a recorder, which turns them into short strings to
// compare with the expected ones. The responder has to be set before the engine runs, because
// answers are queued at the moment of sending. Delays in the tables are best read against this
// wait of one second, given in microseconds: 1'500'000 is half a wait too late.
constexpr std::int64_t kWait = 1'000'000;

// One report copied out field by field, with the address already turned into text, so it can be
// kept and compared after the callback has returned.
struct seen {
    diag::probe_event event;
    int number, hop, try_index;
    std::string answerer;
    int type, code;
    std::int64_t rtt_us;
    int error;
    bool from_destination;
};

// Serves as the state behind both callbacks: the engine gets its address as a plain pointer, so it
// has to outlive the engine.
struct recorder {
    std::vector<seen> reports;
    diag::probe_next after_timeout = diag::probe_next::go_on;
    // A negative value switches the stop predicate off; zero would stop the run the first time the
    // engine asks.
    int stop_after_reports = -1;

    static diag::probe_next on_report(void *self, const diag::probe_report &r)
    {
        auto &me = *static_cast<recorder *>(self);
        // The values are matched to the fields of seen by position, so the two orders have to
        // change together.
        me.reports.push_back({r.event, r.number, r.hop, r.try_index, fake::text_of(r.answerer), r.icmp_type,
                              r.icmp_code, r.rtt_us, r.error, r.from_destination});
        // Only these two events pass on the test's choice; other reports let the run continue
        // whatever after_timeout says.
        if (r.event == diag::probe_event::timed_out || r.event == diag::probe_event::send_failed)
            return me.after_timeout;
        return diag::probe_next::go_on;
    }
    static bool should_stop(void *self)
    {
        auto &me = *static_cast<recorder *>(self);
        // Counts reports of every event, the sending of a probe included, and not just outcomes.
        return me.stop_after_reports >= 0 && static_cast<int>(me.reports.size()) >= me.stop_after_reports;
    }
    // What happened to each probe: "answered by X in N ms" / "timed out".
    std::vector<std::string> outcomes() const
    {
        std::vector<std::string> out;
        for (const auto &r : reports) {
            if (r.event == diag::probe_event::answered)
                out.push_back(std::to_string(r.number) + ":" + r.answerer + "/" + std::to_string(r.type) + "@" +
                              std::to_string(r.rtt_us / 1000));
            else if (r.event == diag::probe_event::timed_out)
                out.push_back(std::to_string(r.number) + ":-");
            else if (r.event == diag::probe_event::send_failed)
                out.push_back(std::to_string(r.number) + ":E" + std::to_string(r.error));
        }
        return out;
    }
};

// The identifier is fixed so that tests can check it on the wire and build replies that carry a
// different one. No pause is set, so tests that need one add it to the returned plan.
diag::probe_plan echo_plan(const char *destination, int count)
{
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::echo;
    plan.destination = address(destination);
    plan.count = count;
    plan.identifier = 0x4242;
    plan.wait_us = kWait;
    plan.payload_size = 16;
    return plan;
}

// Hops run from 1 to max_hop, each with up to the given number of tries. The destination is given
// without a port; UdpAnswers checks which port the probes go to.
diag::probe_plan udp_plan(const char *destination, int max_hop, int tries)
{
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::udp;
    plan.destination = address(destination);
    plan.first_hop = 1;
    plan.max_hop = max_hop;
    plan.tries = tries;
    plan.wait_us = kWait;
    plan.payload_size = 40;
    return plan;
}

// skipped counts the datagrams that the engine read but took for no probe's answer, which shows
// that a foreign or late one was really seen and turned down.
struct run_result {
    diag::probe_end end;
    unsigned long skipped;
    std::vector<std::string> outcomes;
};

// Plays a whole plan to its end. The stop predicate is passed only on request, so
// stop_after_reports has no effect unless with_stop is true.
run_result run(network &net, const diag::probe_plan &plan, recorder &rec, bool with_stop = false)
{
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, plan, recorder::on_report, with_stop ? recorder::should_stop : nullptr, &rec);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(engine.start(), 0);
    diag::probe_end end = diag::run_blocking(engine);
    return {end, engine.skipped(), rec.outcomes()};
}

// ---- Which answer is taken: echo, both families ------------------------------

// One answer the network sends for a probe: after delay_us, of a kind.
enum class answer_kind { reply, duplicate_reply, other_identifier, other_host, error_for_us, error_for_other };
// The delay counts from the sending of the probe it names, not from the start of the run. Several
// entries may name the same probe.
struct scripted_answer {
    int probe; // 1-based
    std::int64_t delay_us;
    answer_kind kind;
};

// count stands last with a default, so only a case with more than two probes has to state it.
struct echo_case {
    const char *name;
    std::vector<scripted_answer> answers;
    std::vector<std::string> expected; // per probe
    unsigned long skipped;
    int count = 2;
};

// The responder holds its own copy of the answers but only the pointers to target and router, so
// those strings have to live as long as the network uses it.
void script_echo(network &net, const std::vector<scripted_answer> &answers, const char *target, const char *router)
{
    net.responder = [answers, target, router](network &n, const sent_datagram &d) {
        // The sequence number in the packet tells which probe this is, so the script relies on the
        // engine numbering its probes from 1.
        int number = fake::echo_sequence(d);
        // The loop goes on after a match, since one probe may draw several answers, as in the
        // foreign replies case.
        for (const auto &a : answers) {
            if (a.probe != number)
                continue;
            auto dst = address(target), me = n.local, other = address(router);
            // Taken from the datagram itself, so a proper reply carries whatever identifier the
            // engine sent.
            std::uint16_t id = fake::echo_identifier(d);
            std::int64_t at = d.at_us + a.delay_us;
            switch (a.kind) {
            case answer_kind::reply:
                n.arrive(at, fake::echo_reply(dst, me, id, static_cast<std::uint16_t>(number)), dst);
                break;
            case answer_kind::duplicate_reply:
                n.arrive(at, fake::echo_reply(dst, me, id, static_cast<std::uint16_t>(number)), dst);
                // Comes 1 ms after the first copy, when probe 1 is already answered and probe 2 is
                // out, so it must be skipped and not credited to probe 2.
                n.arrive(at + 1000, fake::echo_reply(dst, me, id, static_cast<std::uint16_t>(number)), dst);
                break;
            case answer_kind::other_identifier:
                n.arrive(at, fake::echo_reply(dst, me, static_cast<std::uint16_t>(id + 1), static_cast<std::uint16_t>(number)), dst);
                break;
            case answer_kind::other_host:
                // Identifier and sequence number are right and only the sender is wrong, so the
                // address alone has to rule it out.
                n.arrive(at, fake::echo_reply(other, me, id, static_cast<std::uint16_t>(number)), other);
                break;
            case answer_kind::error_for_us:
                // Destination unreachable is type 1 in ICMPv6 and 3 in ICMPv4. It comes from a
                // router, yet counts as an answer because it quotes our own probe.
                n.arrive(at, fake::error_quoting(other, d, me, me.ss_family == AF_INET6 ? 1 : 3, 1), other);
                break;
            case answer_kind::error_for_other: {
                sent_datagram theirs = d;
                // The data starts at the ICMP header, whose bytes 4 and 5 hold the identifier;
                // flipping the first turns 0x4242 into 0xbd42.
                theirs.data[4] ^= 0xff; // another process's identifier
                n.arrive(at, fake::error_quoting(other, theirs, me, me.ss_family == AF_INET6 ? 1 : 3, 1), other);
                break;
            }
            }
        }
    };
}

class EchoAnswers : public ::testing::TestWithParam<const char *> {};

TEST_P(EchoAnswers, EachProbeTakesOnlyItsOwnAnswer)
{
    const bool v6 = std::string(GetParam()) == "v6";
    const char *target = v6 ? "2001:db8:2::9" : "203.0.113.9";
    const char *router = v6 ? "2001:db8:1::1" : "198.51.100.254";
    const std::string T = target, R = router;
    const std::string unreachable = v6 ? "1" : "3";
    // Echo reply is type 129 in ICMPv6 and 0 in ICMPv4.
    const std::string reply = v6 ? "129" : "0";

    // The cases are built inside the test because the expected strings depend on the family. In
    // "late by two waits" probe 2 leaves at 1'000'000 and probe 1's reply lands at 2'000'000,
    // exactly on probe 2's deadline: it is still read and counted as skipped, and probe 2 then
    // times out. In "reordered" probe 3 leaves at 1'100'000, right after probe 2's answer, so the
    // reply at 1'300'000 finds it waiting.
    const echo_case cases[] = {
        {"on time", {{1, 10'000, answer_kind::reply}, {2, 20'000, answer_kind::reply}},
         {"1:" + T + "/" + reply + "@10", "2:" + T + "/" + reply + "@20"}, 0},
        // Probe 1's answer comes half a wait after its deadline, while probe 2 is out.
        {"late by half a wait", {{1, 1'500'000, answer_kind::reply}, {2, 800'000, answer_kind::reply}},
         {"1:-", "2:" + T + "/" + reply + "@800"}, 1},
        {"late by two waits", {{1, 2'000'000, answer_kind::reply}},
         {"1:-", "2:-"}, 1},
        {"duplicated", {{1, 5'000, answer_kind::duplicate_reply}, {2, 5'000, answer_kind::reply}},
         {"1:" + T + "/" + reply + "@5", "2:" + T + "/" + reply + "@5"}, 1},
        // Probe 2's answer overtakes probe 1's late one, which comes while probe 3 is out.
        {"reordered", {{1, 1'300'000, answer_kind::reply}, {2, 100'000, answer_kind::reply},
                       {3, 500'000, answer_kind::reply}},
         {"1:-", "2:" + T + "/" + reply + "@100", "3:" + T + "/" + reply + "@500"}, 1, 3},
        {"foreign replies", {{1, 1'000, answer_kind::other_identifier}, {1, 2'000, answer_kind::other_host},
                             {1, 3'000, answer_kind::reply}, {2, 1'000, answer_kind::reply}},
         {"1:" + T + "/" + reply + "@3", "2:" + T + "/" + reply + "@1"}, 2},
        {"errors", {{1, 1'000, answer_kind::error_for_other}, {1, 4'000, answer_kind::error_for_us},
                    {2, 1'000, answer_kind::reply}},
         {"1:" + R + "/" + unreachable + "@4", "2:" + T + "/" + reply + "@1"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new network for each case, so that clock, sends and queued answers do not carry over.
        network net;
        if (v6)
            net.local = address("2001:db8:1::2");
        script_echo(net, c.answers, target, router);
        recorder rec;
        auto got = run(net, echo_plan(target, c.count), rec);
        EXPECT_EQ(got.end, diag::probe_end::finished);
        EXPECT_EQ(got.outcomes, c.expected);
        EXPECT_EQ(got.skipped, c.skipped);
        // Fatal on a mismatch, because the lines below index the first two sends; every case has
        // at least two probes.
        ASSERT_EQ(net.sends.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(fake::echo_sequence(net.sends[0]), 1);
        EXPECT_EQ(fake::echo_sequence(net.sends[1]), 2);
        EXPECT_EQ(fake::echo_identifier(net.sends[1]), 0x4242);
        // Eight bytes of ICMP header and the 16 of payload that echo_plan asks for. The first byte
        // is the echo request type, 128 or 8.
        EXPECT_EQ(net.sends[0].data.size(), 8u + 16u);
        EXPECT_EQ(net.sends[0].data[0], v6 ? 128 : 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, EchoAnswers, ::testing::Values("v4", "v6"));

// ---- Which answer is taken: UDP probes, both families -------------------------

// A chain: hop h < hops answered by router h with time exceeded, the rest
// by the destination with port unreachable; delay per hop and try.
struct chain {
    const char *target;
    // The entry at index h - 1 answers for hop h, and the first hop beyond the list is the
    // destination.
    std::vector<std::string> routers;
    // try_index counts from 1 within a hop.
    std::function<std::int64_t(int hop, int try_index)> delay; // < 0: silent
    bool duplicate = false;
};

// The chain is taken by value and copied into the responder, so callers can pass a temporary.
void script_chain(network &net, chain c, int tries)
{
    net.responder = [c, tries](network &n, const sent_datagram &d) {
        (void)tries;
        int hop = d.hops;
        // The try is found by counting sends with the same hop count. The current datagram is
        // already in the list, so the first try gives 1.
        int try_index = 0;
        for (const auto &earlier : n.sends)
            try_index += earlier.hops == hop;
        std::int64_t delay = c.delay(hop, try_index);
        if (delay < 0)
            return;
        bool v6 = d.domain == AF_INET6;
        // With two routers, hops 1 and 2 are routers and hop 3 reaches the target.
        bool at_target = hop > static_cast<int>(c.routers.size());
        auto from = at_target ? address(c.target) : address(c.routers[static_cast<std::size_t>(hop - 1)].c_str());
        // Port unreachable is type 3 code 3 in ICMPv4 and type 1 code 4 in ICMPv6; time exceeded
        // is type 11 and type 3, each with code 0.
        std::uint8_t type = at_target ? (v6 ? 1 : 3) : (v6 ? 3 : 11);
        std::uint8_t code = at_target ? (v6 ? 4 : 3) : 0;
        n.arrive(d.at_us + delay, fake::error_quoting(from, d, n.local, type, code), from);
        if (c.duplicate)
            n.arrive(d.at_us + delay + 10, fake::error_quoting(from, d, n.local, type, code), from);
    };
}

class UdpAnswers : public ::testing::TestWithParam<const char *> {};

TEST_P(UdpAnswers, EachHopTakesOnlyItsOwnProbesAnswer)
{
    const bool v6 = std::string(GetParam()) == "v6";
    const char *target = v6 ? "2001:db8:3::9" : "203.0.113.9";
    const std::string r1 = v6 ? "2001:db8:1::1" : "198.51.100.1";
    const std::string r2 = v6 ? "2001:db8:2::1" : "198.51.100.2";
    const std::string T = target;
    const std::string te = v6 ? "3" : "11", pu = v6 ? "1" : "3";
    struct udp_case {
        const char *name;
        std::function<std::int64_t(int, int)> delay;
        bool duplicate;
        // Numbers are places in the full schedule, not counts of sends: with three tries, hop 2
        // starts at 4 and hop 3 at 7. An answer ends its hop, so the numbers of the tries left
        // over do not appear.
        std::vector<std::string> expected;
        unsigned long skipped;
    };
    // In "late by half a wait" probes 1 to 6 leave one second apart from 0 to 5'000'000 and their
    // answers land from 1'500'000 to 6'500'000. Probe 7 leaves at 6'000'000 and is answered at
    // 6'003'000, which ends the run before the sixth late answer is read, hence 5 skipped and not
    // 6. For the same reason "duplicated" skips 2: the copy of the last answer comes after the
    // end.
    const udp_case cases[] = {
        {"on time", [](int, int) { return 2'000; }, false,
         {"1:" + r1 + "/" + te + "@2", "4:" + r2 + "/" + te + "@2", "7:" + T + "/" + pu + "@2"}, 0},
        // Routers answer 1.5 waits late: the first try's answer arrives while
        // the second is out and must not be taken for it.
        {"late by half a wait", [](int hop, int) { return hop < 3 ? 1'500'000 : 3'000; }, false,
         {"1:-", "2:-", "3:-", "4:-", "5:-", "6:-", "7:" + T + "/" + pu + "@3"}, 5},
        {"late by two waits", [](int hop, int) { return hop == 2 ? 2'000'000 : 1'000; }, false,
         {"1:" + r1 + "/" + te + "@1", "4:-", "5:-", "6:-", "7:" + T + "/" + pu + "@1"}, 2},
        {"duplicated", [](int, int) { return 1'000; }, true,
         {"1:" + r1 + "/" + te + "@1", "4:" + r2 + "/" + te + "@1", "7:" + T + "/" + pu + "@1"}, 2},
        // Try 1 of hop 2 answers after try 2's answer.
        {"reordered", [](int hop, int t) { return hop == 2 && t == 1 ? 1'150'000 : 100'000; }, false,
         {"1:" + r1 + "/" + te + "@100", "4:-", "5:" + r2 + "/" + te + "@100", "7:" + T + "/" + pu + "@100"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net;
        if (v6)
            net.local = address("2001:db8:1::2");
        script_chain(net, {target, {r1, r2}, c.delay, c.duplicate}, 3);
        recorder rec;
        // The limit of 5 lies beyond the target at hop 3, so the end below shows that reaching the
        // destination stopped the run.
        auto got = run(net, udp_plan(target, 5, 3), rec);
        EXPECT_EQ(got.end, diag::probe_end::finished);
        EXPECT_EQ(got.outcomes, c.expected);
        EXPECT_EQ(got.skipped, c.skipped);
        // Destination port and payload length stay as given; each probe has a port of its own.
        std::vector<std::uint16_t> ports;
        for (const auto &d : net.sends) {
            EXPECT_EQ(fake::text_of(d.to), T);
            EXPECT_EQ(ntohs(v6 ? reinterpret_cast<const sockaddr_in6 &>(d.to).sin6_port
                               : reinterpret_cast<const sockaddr_in &>(d.to).sin_port),
                      33434);
            EXPECT_EQ(d.data.size(), 40u);
            // Compares with each earlier probe of the run. A late error can be told from the
            // current probe's only if the quoted source port differs.
            for (auto p : ports)
                EXPECT_NE(p, d.port);
            ports.push_back(d.port);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpAnswers, ::testing::Values("v4", "v6"));

// Each of the first three errors differs from the real probe in one quoted field, so a matcher
// that ignored that field would take it. All six datagrams arrive within the wait, and the probe
// must still time out.
TEST(UdpForeign, ErrorsQuotingOtherDatagramsAreSkipped)
{
    network net;
    net.responder = [](network &n, const sent_datagram &d) {
        auto router = address("198.51.100.1");
        sent_datagram other_port = d;
        other_port.port = htons(7);
        sent_datagram other_target = d;
        // The port is given here so that only the address differs from the probe.
        other_target.to = address("203.0.113.77", 33434);
        sent_datagram other_dport = d;
        reinterpret_cast<sockaddr_in &>(other_dport.to).sin_port = htons(33435);
        n.arrive(d.at_us + 100, fake::error_quoting(router, other_port, n.local, 11, 0), router);
        n.arrive(d.at_us + 200, fake::error_quoting(router, other_target, n.local, 11, 0), router);
        n.arrive(d.at_us + 300, fake::error_quoting(router, other_dport, n.local, 11, 0), router);
        n.arrive(d.at_us + 400, fake::echo_reply(router, n.local, 1, 1), router);
        // Quotes our very datagram, so only the ICMP type can rule it out.
        n.arrive(d.at_us + 500, fake::error_quoting(router, d, n.local, 5, 0), router); // redirect
        n.arrive(d.at_us + 600, bytes{0x45, 0, 0}, router);                         // truncated
    };
    recorder rec;
    auto got = run(net, udp_plan("203.0.113.9", 1, 1), rec);
    // The only hop allowed passed without the destination answering, which is a different end from
    // finished.
    EXPECT_EQ(got.end, diag::probe_end::hop_limit);
    EXPECT_EQ(got.outcomes, (std::vector<std::string>{"1:-"}));
    EXPECT_EQ(got.skipped, 6u);
}

// ---- The schedule ---------------------------------------------------------------

TEST(EchoSchedule, PausesBetweenProbesAndAfterTheLastOnlyWhenAsked)
{
    for (bool after_last : {false, true}) {
        network net;
        net.responder = [](network &n, const sent_datagram &d) {
            auto dst = address("203.0.113.9");
            n.arrive(d.at_us + 1'000, fake::echo_reply(dst, n.local, fake::echo_identifier(d), fake::echo_sequence(d)),
                     dst);
        };
        auto plan = echo_plan("203.0.113.9", 3);
        plan.pause_us = 250'000;
        plan.pause_after_last = after_last;
        recorder rec;
        std::int64_t start = net.now_us;
        run(net, plan, rec);
        ASSERT_EQ(net.sends.size(), 3u);
        // The pause runs from the answer, not from the send: 1'000 of round trip and 250'000 of
        // pause.
        EXPECT_EQ(net.sends[1].at_us - net.sends[0].at_us, 251'000);
        EXPECT_EQ(net.sends[2].at_us - net.sends[1].at_us, 251'000);
        // With the last pause the run takes 753'000; without it the run ends on the third answer,
        // at 503'000.
        EXPECT_EQ(net.now_us - start, after_last ? 3 * 251'000 : 2 * 251'000 + 1'000);
    }
}

// Steps the engine by hand, since the test needs a driver that wakes after the deadline. The
// socket has to be read before the deadline is judged, or the waiting answer would be reported as
// a timeout.
TEST(EchoSchedule, AnAnswerWaitingInTheSocketAtTheDeadlineIsTaken)
{
    network net;
    net.responder = [](network &n, const sent_datagram &d) {
        auto dst = address("203.0.113.9");
        n.arrive(d.at_us + kWait, fake::echo_reply(dst, n.local, fake::echo_identifier(d), 1), dst);
    };
    recorder rec;
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, echo_plan("203.0.113.9", 1), recorder::on_report, nullptr, &rec);
    ASSERT_EQ(engine.start(), 0);
    engine.on_time(); // sends
    ASSERT_EQ(engine.next_wake_us(), net.sends[0].at_us + kWait);
    net.now_us = engine.next_wake_us() + 5'000; // the driver comes late, the answer waits
    engine.on_time();
    // The round trip runs to the moment of reading, 1'000'000 + 5'000 us, and so may exceed the
    // wait.
    EXPECT_EQ(rec.outcomes(), (std::vector<std::string>{"1:203.0.113.9/0@1005"}));
    EXPECT_EQ(engine.end(), diag::probe_end::finished);
}

TEST(EchoSchedule, StopPredicateEndsTheRunAtOnce)
{
    network net; // silent
    recorder rec;
    rec.stop_after_reports = 2; // sent, timed out
    auto got = run(net, echo_plan("203.0.113.9", 5), rec, true);
    EXPECT_EQ(got.end, diag::probe_end::stopped);
    // The predicate is heeded before probe 2 leaves, although the plan has four probes to go.
    EXPECT_EQ(net.sends.size(), 1u);
}

TEST(EchoSchedule, AReportCanEndTheRun)
{
    network net;
    recorder rec;
    rec.after_timeout = diag::probe_next::stop;
    auto got = run(net, echo_plan("203.0.113.9", 5), rec);
    EXPECT_EQ(got.end, diag::probe_end::stopped);
    EXPECT_EQ(got.outcomes, (std::vector<std::string>{"1:-"}));
}

// An empty plan is no error: start succeeds, the run is over at once, and no socket is opened for
// it.
TEST(EchoSchedule, ZeroProbesEndAtStart)
{
    network net;
    recorder rec;
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, echo_plan("203.0.113.9", 0), recorder::on_report, nullptr, &rec);
    ASSERT_EQ(engine.start(), 0);
    EXPECT_TRUE(engine.ended());
    EXPECT_EQ(engine.end(), diag::probe_end::finished);
    EXPECT_TRUE(net.sends.empty());
    EXPECT_EQ(net.opened, 0);
}

TEST(Sends, AFailedSendEndsTheRunWithItsErrno)
{
    for (int error : {ENETUNREACH, EHOSTUNREACH}) {
        for (auto kind : {diag::probe_kind::echo, diag::probe_kind::udp}) {
            network net;
            // The first send fails, and the single outcome below shows that no later probe is
            // tried.
            net.fail_send_number = 1;
            net.fail_send_errno = error;
            recorder rec;
            rec.after_timeout = diag::probe_next::stop; // a failed send ends the run as failed all the same
            auto plan = kind == diag::probe_kind::echo ? echo_plan("203.0.113.9", 3) : udp_plan("203.0.113.9", 3, 3);
            auto got = run(net, plan, rec);
            EXPECT_EQ(got.end, diag::probe_end::failed);
            EXPECT_EQ(got.outcomes, (std::vector<std::string>{"1:E" + std::to_string(error)}));
        }
    }
}

TEST(Sends, SourceAddressIsTheRouteChoice)
{
    struct source_case {
        const char *destination, *local, *expected;
    };
    const source_case cases[] = {
        {"203.0.113.9", "198.51.100.7", "198.51.100.7"},
        {"2001:db8:3::9", "2001:db8:1::7", "2001:db8:1::7"},
    };
    for (const auto &c : cases) {
        network net;
        net.local = address(c.local);
        diag::probe_sys sys = net.sys();
        // Both callbacks may be null. The source is known after start, before any probe is sent.
        diag::probe_engine engine(sys, udp_plan(c.destination, 1, 1), nullptr, nullptr, nullptr);
        ASSERT_EQ(engine.start(), 0);
        EXPECT_EQ(fake::text_of(engine.source()), c.expected);
    }
    network none;
    none.local = sockaddr_storage{}; // connect fails: no route
    diag::probe_sys sys = none.sys();
    diag::probe_engine engine(sys, echo_plan("203.0.113.9", 1), nullptr, nullptr, nullptr);
    // A missing route does not fail start; it only leaves the source with address family 0.
    ASSERT_EQ(engine.start(), 0);
    EXPECT_EQ(engine.source().ss_family, 0);
}

TEST(Sends, EveryProbeSocketSetsItsHopAndInterfaceAndAllAreClosed)
{
    for (const char *destination : {"203.0.113.9", "2001:db8:3::9"}) {
        network net;
        if (std::strchr(destination, ':'))
            net.local = address("2001:db8:1::2");
        recorder rec;
        {
            auto plan = udp_plan(destination, 3, 2);
            // Five bytes: the name and its terminating zero.
            std::memcpy(plan.interface, "eth9", 5);
            diag::probe_sys sys = net.sys();
            diag::probe_engine engine(sys, plan, recorder::on_report, nullptr, &rec);
            ASSERT_EQ(engine.start(), 0);
            diag::run_blocking(engine);
            EXPECT_EQ(engine.end(), diag::probe_end::hop_limit);
            // Nothing answers, so each of the 3 hops uses both of its tries.
            ASSERT_EQ(net.sends.size(), 6u);
            for (std::size_t i = 0; i < 6; ++i) {
                // Sends 0 and 1 carry hop 1, 2 and 3 carry hop 2, 4 and 5 carry hop 3.
                EXPECT_EQ(net.sends[i].hops, static_cast<int>(i / 2 + 1));
                EXPECT_EQ(net.sockets.at(net.sends[i].fd).device, "eth9");
            }
        }
        // Counted after the inner block, when the engine's destructor has run.
        EXPECT_EQ(net.open_count(), 0);
    }
}

TEST(Sends, AnInterfaceThatCannotBeBoundIsReportedAndTheRunGoesOn)
{
    network net;
    net.fail_bind_device_errno = ENODEV;
    auto plan = udp_plan("203.0.113.9", 1, 1);
    std::memcpy(plan.interface, "nope0", 6);
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, plan, nullptr, nullptr, nullptr);
    ASSERT_EQ(engine.start(), 0);
    diag::run_blocking(engine);
    // The bind error is kept apart from the result of start, so a caller has to ask for it.
    EXPECT_EQ(engine.interface_error(), ENODEV);
    EXPECT_EQ(net.sends.size(), 1u);
}

TEST(Sends, WithoutADeadlineEveryTryOfAHopLeavesAtOnce)
{
    network net;
    // Only the last try of each hop is answered, late.
    script_chain(net, {"203.0.113.9", {"198.51.100.1"}, [](int, int t) { return t == 3 ? 9'000'000 : -1; }}, 3);
    auto plan = udp_plan("203.0.113.9", 5, 3);
    // A negative wait means no deadline, so silent tries produce no timeout entries in the
    // outcomes.
    plan.wait_us = -1;
    recorder rec;
    auto got = run(net, plan, rec);
    EXPECT_EQ(got.end, diag::probe_end::finished);
    EXPECT_EQ(got.outcomes, (std::vector<std::string>{"3:198.51.100.1/11@9000", "6:203.0.113.9/3@9000"}));
    ASSERT_EQ(net.sends.size(), 6u);
    // The third try leaves at the same instant as the first. Hop 2 follows only after the answer
    // nine seconds later, and its last try is number 6.
    EXPECT_EQ(net.sends[2].at_us, net.sends[0].at_us);
}

TEST(Plans, OutOfBoundsPlansAreRefused)
{
    auto no_family = echo_plan("203.0.113.9", 1);
    no_family.destination.ss_family = AF_UNIX;
    auto big = echo_plan("203.0.113.9", 1);
    // One more than fits: an IPv4 packet holds at most 65535 bytes, and 20 of IP header and 8 of
    // ICMP leave 65507.
    big.payload_size = 65508;
    // The last hop, 0, lies before the first, 1.
    auto hops = udp_plan("203.0.113.9", 0, 1);
    // Three tries are accepted in the tests above; four are refused.
    auto tries = udp_plan("203.0.113.9", 3, 4);
    for (const auto &plan : {no_family, big, hops, tries}) {
        network net;
        diag::probe_sys sys = net.sys();
        diag::probe_engine engine(sys, plan, nullptr, nullptr, nullptr);
        EXPECT_EQ(engine.start(), -EINVAL);
        EXPECT_EQ(engine.end(), diag::probe_end::failed);
        EXPECT_EQ(net.open_count(), 0);
    }
}

} // namespace
