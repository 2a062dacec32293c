// The probe engine's schedule and matching, against a scripted network and
// clock: which answer is taken for which probe, when probes leave (the send
// budget included), when an answer counts and its round-trip time, and how
// a run ends.
#include "diag/probe_engine.h"

#include "fake_network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using fake::address;
using fake::bytes;
using fake::network;
using fake::sent_datagram;

// One second, in microseconds. The scripted delays are read against it: a delay of 1'500'000 lands
// half a wait after its probe's deadline, and 2'000'000 lands where a second probe sent at that
// deadline reaches its own.
constexpr std::int64_t kWait = 1'000'000;

// Keeps the fields of a report after the callback has returned, with the answerer turned into text
// so that it can be compared and printed. The field order matters, because on_report fills the
// struct by position.
struct seen {
    diag::probe_event event;
    int number, hop, try_index;
    std::string answerer;
    int type, code;
    std::int64_t rtt_us;
    int error;
    bool from_destination;
};

// Collects what an engine reports, in order, and steers the run through its two settings. The
// engine gets the address of a recorder as its opaque pointer, so the recorder is declared before
// the engine and outlives it.
struct recorder {
    std::vector<seen> reports;
    // Returned for a time-out and for a failed send alike; other events let the run go on.
    diag::probe_next after_timeout = diag::probe_next::go_on;
    // Counts reports of every kind, the one for a sent probe included, so 2 is reached when the
    // first probe has been sent and has timed out. A negative value switches the predicate off.
    int stop_after_reports = -1;

    // Static, with the recorder passed as self, because the engine takes a plain function and a
    // pointer rather than an object.
    static diag::probe_next on_report(void *self, const diag::probe_report &r)
    {
        auto &me = *static_cast<recorder *>(self);
        me.reports.push_back({r.event, r.number, r.hop, r.try_index, fake::text_of(r.answerer), r.icmp_type,
                              r.icmp_code, r.rtt_us, r.error, r.from_destination});
        if (r.event == diag::probe_event::timed_out || r.event == diag::probe_event::send_failed)
            return me.after_timeout;
        return diag::probe_next::go_on;
    }
    static bool should_stop(void *self)
    {
        auto &me = *static_cast<recorder *>(self);
        // The sign is tested first, so the default of -1 does not count as already reached by an
        // empty list.
        return me.stop_after_reports >= 0 && static_cast<int>(me.reports.size()) >= me.stop_after_reports;
    }
    // What happened to each probe: "answered by X in N ms" / "timed out".
    std::vector<std::string> outcomes() const
    {
        // Reports of other events, such as a probe being sent, add nothing, which leaves one
        // string per probe with an outcome. Round trips are cut to whole milliseconds: 200 us
        // prints as "@0" and 1'500 us would print as "@1".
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

// The smallest useful echo run: a 16-byte payload makes 24 bytes of ICMP with its header. The send
// budget stays at the plan's defaults, so probes answered quickly still leave 2 ms apart.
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

// Probes are numbered through hops and tries together: with 3 tries, hop 1 has numbers 1 to 3, hop
// 2 starts at 4 and hop 3 at 7. A hop that ends early leaves a gap in the numbers, which the
// expected lists below rely on.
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

// What is left of a run once its engine is gone: how it ended, how many datagrams it read and took
// for no probe, and the outcomes as text.
struct run_result {
    diag::probe_end end;
    unsigned long skipped;
    std::vector<std::string> outcomes;
};

// Drives one plan from start to end on the fake clock. The recorder belongs to the caller, who can
// set it up beforehand and look at the raw reports afterwards.
run_result run(network &net, const diag::probe_plan &plan, recorder &rec, bool with_stop = false)
{
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, plan, recorder::on_report, with_stop ? recorder::should_stop : nullptr, &rec);
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void. A
    // refused plan is therefore recorded as a failure and the function carries on.
    EXPECT_EQ(engine.start(), 0);
    diag::probe_end end = diag::run_blocking(engine);
    return {end, engine.skipped(), rec.outcomes()};
}

// ---- Which answer is taken: echo, both families ------------------------------

// One answer the network sends for a probe: after delay_us, of a kind.
enum class answer_kind {
    reply,
    // Sends a second copy 1 ms after the first.
    duplicate_reply,
    other_identifier,
    // Right identifier, sequence and payload, but from the router's address, so the sender's
    // address is the one thing that gives it away.
    other_host,
    error_for_us,
    error_for_other,
    other_payload,  // one byte of the payload differs
    empty_payload,  // the header alone
    longer_payload, // one byte more
    bad_checksum,   // IPv4 only: the kernel drops an ICMPv6 one
};
// Several entries may name the same probe; each is delivered at its own delay, counted from that
// probe's send.
struct scripted_answer {
    int probe; // 1-based
    std::int64_t delay_us;
    answer_kind kind;
};

// Run once per address family with the same answers. The expected strings already hold the
// family's addresses and ICMP types.
struct echo_case {
    const char *name;
    std::vector<scripted_answer> answers;
    std::vector<std::string> expected; // per probe
    unsigned long skipped;
    int count = 2;
    // All bits set means that both families skip the same number. The case with bad checksums
    // needs it, because those datagrams are not delivered under IPv6.
    unsigned long skipped_v6 = ~0ul; // when it differs
};

// Installs a responder that plays the list for each echo request sent. The list is copied into the
// lambda, but target and router are kept as bare pointers, so the strings must live as long as the
// network uses the responder; the test passes literals.
void script_echo(network &net, const std::vector<scripted_answer> &answers, const char *target, const char *router)
{
    net.responder = [answers, target, router](network &n, const sent_datagram &d) {
        // The engine puts the probe's number into the echo sequence, and that ties a sent datagram
        // to its script entries.
        int number = fake::echo_sequence(d);
        for (const auto &a : answers) {
            if (a.probe != number)
                continue;
            // The family follows from the network's local address, not from the target, so a test
            // for IPv6 has to set net.local before it runs.
            auto dst = address(target), me = n.local, other = address(router);
            const bool v6 = me.ss_family == AF_INET6;
            std::uint16_t id = fake::echo_identifier(d);
            auto sequence = static_cast<std::uint16_t>(number);
            bytes payload = fake::echo_payload(d);
            // Arrival times are absolute on the fake clock, and the delay runs from the moment
            // this probe was sent.
            std::int64_t at = d.at_us + a.delay_us;
            switch (a.kind) {
            case answer_kind::reply:
                n.arrive(at, fake::reply_to(d, dst, me), dst);
                break;
            case answer_kind::duplicate_reply:
                n.arrive(at, fake::reply_to(d, dst, me), dst);
                n.arrive(at + 1000, fake::reply_to(d, dst, me), dst);
                break;
            case answer_kind::other_identifier:
                // The sum is an int after promotion, and the cast brings it back to 16 bits, where
                // 0xffff would wrap to 0. Sequence and payload stay right, so the identifier alone
                // marks it as foreign.
                n.arrive(at, fake::echo_reply(dst, me, static_cast<std::uint16_t>(id + 1), sequence, payload), dst);
                break;
            case answer_kind::other_host:
                n.arrive(at, fake::reply_to(d, other, me), other);
                break;
            case answer_kind::error_for_us:
                // Destination unreachable is type 1 in ICMPv6 and type 3 in ICMP. It comes from
                // the router, yet it counts as the probe's answer because it quotes the probe.
                n.arrive(at, fake::error_quoting(other, d, me, v6 ? 1 : 3, 1), other);
                break;
            case answer_kind::error_for_other: {
                sent_datagram theirs = d;
                // Byte 4 is the high byte of the identifier: type and code take bytes 0 and 1, the
                // checksum takes 2 and 3. The change is made on a copy, so the record of what was
                // really sent stays intact.
                theirs.data[4] ^= 0xff; // another process's identifier
                n.arrive(at, fake::error_quoting(other, theirs, me, v6 ? 1 : 3, 1), other);
                break;
            }
            case answer_kind::other_payload:
                // One bit flips in the middle of the payload, byte 8 of 16. The length is
                // unchanged, so a comparison of lengths would let this reply through.
                payload[payload.size() / 2] ^= 0x01;
                n.arrive(at, fake::echo_reply(dst, me, id, sequence, payload), dst);
                break;
            case answer_kind::empty_payload:
                n.arrive(at, fake::echo_reply(dst, me, id, sequence), dst);
                break;
            case answer_kind::longer_payload:
                // The original bytes stay in front as a full prefix, so a comparison that stops at
                // the probe's own length would accept this reply.
                payload.push_back(payload.back());
                n.arrive(at, fake::echo_reply(dst, me, id, sequence, payload), dst);
                break;
            case answer_kind::bad_checksum:
                if (!v6) {
                    bytes reply = fake::reply_to(d, dst, me);
                    // An IPv4 raw socket delivers the IP header too. It takes 20 bytes here, so
                    // offset 22 is the first byte of the ICMP checksum, and the rest of the reply
                    // remains valid.
                    reply[20 + 2] ^= 0x5a;
                    n.arrive(at, reply, dst);
                }
                break;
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
    // The ICMP types as they appear in the outcome strings: destination unreachable here, echo
    // reply below.
    const std::string unreachable = v6 ? "1" : "3";
    const std::string reply = v6 ? "129" : "0";

    // Each case reads as answers, expected outcomes, skipped datagrams and, where given, the probe
    // count and the IPv6 skip count. In the last case IPv4 skips four replies for probe 1 and one
    // for probe 2, which makes 5; without the two bad checksums IPv6 skips 3.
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
        // Replies with the probe's identifier and sequence that do not carry
        // back what it carried, as a host that saw an earlier run sends them.
        {"replies that do not echo the probe",
         {{1, 1'000, answer_kind::other_payload}, {1, 2'000, answer_kind::empty_payload},
          {1, 3'000, answer_kind::longer_payload}, {1, 4'000, answer_kind::bad_checksum},
          {1, 5'000, answer_kind::reply}, {2, 1'000, answer_kind::bad_checksum}, {2, 6'000, answer_kind::reply}},
         {"1:" + T + "/" + reply + "@5", "2:" + T + "/" + reply + "@6"}, 5, 2, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh network and recorder per case, so that sends, clock and reports do not carry
        // over into the next one.
        network net;
        if (v6)
            net.local = address("2001:db8:1::2");
        script_echo(net, c.answers, target, router);
        recorder rec;
        auto got = run(net, echo_plan(target, c.count), rec);
        EXPECT_EQ(got.end, diag::probe_end::finished);
        EXPECT_EQ(got.outcomes, c.expected);
        // The conditional binds more loosely than &&, so the IPv6 number is taken when the family
        // is v6 and the case sets one; otherwise the common number applies.
        EXPECT_EQ(got.skipped, v6 && c.skipped_v6 != ~0ul ? c.skipped_v6 : c.skipped);
        // ASSERT, because the lines below index the first two sends and would read past the end of
        // a shorter list.
        ASSERT_EQ(net.sends.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(fake::echo_sequence(net.sends[0]), 1);
        EXPECT_EQ(fake::echo_sequence(net.sends[1]), 2);
        EXPECT_EQ(fake::echo_identifier(net.sends[1]), 0x4242);
        // Eight bytes of ICMP header and the 16 payload bytes of echo_plan. No IP header is among
        // the bytes handed to the send.
        EXPECT_EQ(net.sends[0].data.size(), 8u + 16u);
        // Echo request is type 128 in ICMPv6 and type 8 in ICMP.
        EXPECT_EQ(net.sends[0].data[0], v6 ? 128 : 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, EchoAnswers, ::testing::Values("v4", "v6"));

// ---- Which answer is taken: UDP probes, both families -------------------------

// A chain: hop h < hops answered by router h with time exceeded, the rest
// by the destination with port unreachable; delay per hop and try.
struct chain {
    const char *target;
    // The number of routers sets the path's length: with two of them, hops 1 and 2 are routers and
    // hop 3 or higher reaches the target.
    std::vector<std::string> routers;
    // Both arguments count from 1, and the result is in microseconds after the send.
    std::function<std::int64_t(int hop, int try_index)> delay; // < 0: silent
    bool duplicate = false;
};

// Answers each UDP probe as the path would, judging by the hop limit it was sent with. The chain
// is copied into the responder, so a temporary will do as the argument; its target pointer still
// has to stay valid.
void script_chain(network &net, chain c, int tries)
{
    net.responder = [c, tries](network &n, const sent_datagram &d) {
        (void)tries;
        int hop = d.hops;
        int try_index = 0;
        // Counts the sends with this hop limit so far. The probe being answered is already in the
        // list, so the first try of a hop gets index 1, not 0.
        for (const auto &earlier : n.sends)
            try_index += earlier.hops == hop;
        std::int64_t delay = c.delay(hop, try_index);
        if (delay < 0)
            return;
        bool v6 = d.domain == AF_INET6;
        // With two routers, hop 2 is still a router and hop 3 is the target. The router lookup
        // below subtracts 1 from the hop, so it needs a hop limit of at least 1.
        bool at_target = hop > static_cast<int>(c.routers.size());
        auto from = at_target ? address(c.target) : address(c.routers[static_cast<std::size_t>(hop - 1)].c_str());
        // Port unreachable from the target is type 1 code 4 in ICMPv6 and type 3 code 3 in ICMP.
        // Time exceeded from a router is type 3 or type 11, with code 0.
        std::uint8_t type = at_target ? (v6 ? 1 : 3) : (v6 ? 3 : 11);
        std::uint8_t code = at_target ? (v6 ? 4 : 3) : 0;
        n.arrive(d.at_us + delay, fake::error_quoting(from, d, n.local, type, code), from);
        // The copy follows 10 us later. By then the first one has ended the hop, and the copy
        // meets an engine that is waiting to send or has moved on.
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
    // Type numbers as printed in the outcomes: time exceeded, then port unreachable.
    const std::string te = v6 ? "3" : "11", pu = v6 ? "1" : "3";
    struct udp_case {
        const char *name;
        std::function<std::int64_t(int, int)> delay;
        bool duplicate;
        std::vector<std::string> expected;
        unsigned long skipped;
    };
    // In "late by half a wait" hop 1 sends at 0, 1 and 2 s and hop 2 at 3, 4 and 5 s, while
    // answers come at 1.5, 2.5, 3.5, 4.5, 5.5 and 6.5 s. Hop 3 is sent at 6 s and answered 3 ms
    // later, which ends the run before the last late one is read: 5 skipped, not 6.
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
        // The limit of 5 hops is beyond the target at hop 3, so the run has to end because the
        // destination answered and not because it ran out of hops.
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
            // Compares with the ports of all earlier sends. The local port is quoted back in an
            // ICMP error, and being unique it lets a late answer to one try be told from an answer
            // to the next.
            for (auto p : ports)
                EXPECT_NE(p, d.port);
            ports.push_back(d.port);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpAnswers, ::testing::Values("v4", "v6"));

// Every try of every hop leaves when asked: the hop no longer ends at its
// first answer, and the run ends after the destination's hop, silent tries
// included.
TEST(UdpEveryTry, EachHopSendsAllItsTriesAndTheRunEndsAfterTheDestinationsHop)
{
    // With 3 tries, probes 1 to 3 belong to hop 1 and 4 to 6 to the destination. Probe 5 times out
    // after probe 4 has already reached the target, and probe 6 must still leave.
    const char *target = "203.0.113.9";
    const std::string r1 = "198.51.100.1", T = target;
    network net;
    // Hop 1 leaves its first try unanswered, the destination (hop 2) its second.
    script_chain(net, {target, {r1}, [](int hop, int t) { return (hop == 1 && t == 1) || (hop == 2 && t == 2) ? -1 : 2'000; }},
                 3);
    recorder rec;
    auto plan = udp_plan(target, 5, 3);
    // Without this, hop 1 would end at probe 2's answer and the destination's hop at probe 4's.
    plan.every_try = true;
    auto got = run(net, plan, rec);
    EXPECT_EQ(got.end, diag::probe_end::finished);
    EXPECT_EQ(got.outcomes, (std::vector<std::string>{"1:-", "2:" + r1 + "/11@2", "3:" + r1 + "/11@2",
                                                      "4:" + T + "/3@2", "5:-", "6:" + T + "/3@2"}));
    // Two hops of three tries; nothing leaves for hops 3 to 5.
    EXPECT_EQ(net.sends.size(), 6u);
}

TEST(UdpForeign, ErrorsQuotingOtherDatagramsAreSkipped)
{
    network net;
    // Six datagrams for a single probe, none of which answers it. The first three quote a copy of
    // the probe that differs in one field, so each of the compared fields is tested alone.
    net.responder = [](network &n, const sent_datagram &d) {
        auto router = address("198.51.100.1");
        sent_datagram other_port = d;
        other_port.port = htons(7);
        sent_datagram other_target = d;
        // Same destination port, other host, so the address alone tells it apart.
        other_target.to = address("203.0.113.77", 33434);
        sent_datagram other_dport = d;
        reinterpret_cast<sockaddr_in &>(other_dport.to).sin_port = htons(33435);
        n.arrive(d.at_us + 100, fake::error_quoting(router, other_port, n.local, 11, 0), router);
        n.arrive(d.at_us + 200, fake::error_quoting(router, other_target, n.local, 11, 0), router);
        n.arrive(d.at_us + 300, fake::error_quoting(router, other_dport, n.local, 11, 0), router);
        // A well-formed ICMP message, but an echo reply, which quotes no datagram and so cannot
        // belong to a UDP probe.
        n.arrive(d.at_us + 400, fake::echo_reply(router, n.local, 1, 1), router);
        // This one quotes the probe correctly and is still passed over: a redirect does not say
        // that the probe expired or reached its target.
        n.arrive(d.at_us + 500, fake::error_quoting(router, d, n.local, 5, 0), router); // redirect
        // Three bytes are fewer than an IPv4 header, so the length has to be checked before any
        // header field is read.
        n.arrive(d.at_us + 600, bytes{0x45, 0, 0}, router);                         // truncated
    };
    recorder rec;
    auto got = run(net, udp_plan("203.0.113.9", 1, 1), rec);
    // The last hop's tries are used up without an answer from the destination, which is a
    // different end from finished.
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
            n.arrive(d.at_us + 1'000, fake::reply_to(d, dst, n.local), dst);
        };
        auto plan = echo_plan("203.0.113.9", 3);
        // The pause runs from the answer, not from the send: 1'000 us for the answer and 250'000
        // us of pause put the sends 251'000 us apart. The default budget's 2 ms is long over by
        // then.
        plan.pause_us = 250'000;
        plan.pause_after_last = after_last;
        recorder rec;
        // Read before the run, because the run moves the fake clock.
        std::int64_t start = net.now_us;
        run(net, plan, rec);
        ASSERT_EQ(net.sends.size(), 3u);
        EXPECT_EQ(net.sends[1].at_us - net.sends[0].at_us, 251'000);
        EXPECT_EQ(net.sends[2].at_us - net.sends[1].at_us, 251'000);
        // Three full rounds make 753'000 us. Without the last pause the run ends at the third
        // answer, after 503'000 us.
        EXPECT_EQ(net.now_us - start, after_last ? 3 * 251'000 : 2 * 251'000 + 1'000);
    }
}

// Reads are taken in bounded steps; what a flood leaves behind is read on
// the next wake, and the answer behind it still counts.
TEST(EchoSchedule, AnAnswerBehindAFloodIsTaken)
{
    network net;
    net.responder = [](network &n, const sent_datagram &d) {
        auto dst = address("203.0.113.9");
        // The foreign replies differ from the real one in their identifier and arrive 100 us
        // before it, so they are queued in front of it.
        for (int i = 0; i < 150; ++i)
            n.arrive(d.at_us + 100, fake::echo_reply(dst, n.local, 0x1111, 1), dst);
        n.arrive(d.at_us + 200, fake::reply_to(d, dst, n.local), dst);
    };
    recorder rec;
    auto got = run(net, echo_plan("203.0.113.9", 1), rec);
    // The answer took 200 us, which prints as 0 ms.
    EXPECT_EQ(got.outcomes, (std::vector<std::string>{"1:203.0.113.9/0@0"}));
    EXPECT_EQ(got.skipped, 150u);
}

TEST(EchoSchedule, StopPredicateEndsTheRunAtOnce)
{
    network net; // silent
    recorder rec;
    rec.stop_after_reports = 2; // sent, timed out
    auto got = run(net, echo_plan("203.0.113.9", 5), rec, true);
    // The predicate turns true at the first time-out, before probe 2 leaves, although the plan
    // still has four probes to go.
    EXPECT_EQ(got.end, diag::probe_end::stopped);
    EXPECT_EQ(net.sends.size(), 1u);
}

TEST(EchoSchedule, AReportCanEndTheRun)
{
    network net;
    recorder rec;
    // The same end as with the predicate, reached through the return value of the report callback;
    // no predicate is installed here.
    rec.after_timeout = diag::probe_next::stop;
    auto got = run(net, echo_plan("203.0.113.9", 5), rec);
    EXPECT_EQ(got.end, diag::probe_end::stopped);
    EXPECT_EQ(got.outcomes, (std::vector<std::string>{"1:-"}));
}

TEST(EchoSchedule, ZeroProbesEndAtStart)
{
    network net;
    recorder rec;
    diag::probe_sys sys = net.sys();
    // Built by hand instead of through run(), so that the engine can be seen right after start(),
    // before anything drives it.
    diag::probe_engine engine(sys, echo_plan("203.0.113.9", 0), recorder::on_report, nullptr, &rec);
    ASSERT_EQ(engine.start(), 0);
    EXPECT_TRUE(engine.ended());
    EXPECT_EQ(engine.end(), diag::probe_end::finished);
    EXPECT_TRUE(net.sends.empty());
    // With nothing to send, start() ends the run without opening a socket.
    EXPECT_EQ(net.opened, 0);
}

TEST(Sends, AFailedSendEndsTheRunWithItsErrno)
{
    for (int error : {ENETUNREACH, EHOSTUNREACH}) {
        for (auto kind : {diag::probe_kind::echo, diag::probe_kind::udp}) {
            network net;
            // The first send fails, so neither a later echo probe nor another try or hop may
            // follow.
            net.fail_send_number = 1;
            net.fail_send_errno = error;
            recorder rec;
            rec.after_timeout = diag::probe_next::stop; // a failed send ends the run as failed all the same
            auto plan = kind == diag::probe_kind::echo ? echo_plan("203.0.113.9", 3) : udp_plan("203.0.113.9", 3, 3);
            auto got = run(net, plan, rec);
            // The report asks for a stop, but failed takes precedence over stopped, so the caller
            // can tell an error from its own wish to end.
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
        // Both callbacks and their pointer may be null, for a caller that only wants the source
        // address.
        diag::probe_engine engine(sys, udp_plan(c.destination, 1, 1), nullptr, nullptr, nullptr);
        ASSERT_EQ(engine.start(), 0);
        EXPECT_EQ(fake::text_of(engine.source()), c.expected);
    }
    network none;
    none.local = sockaddr_storage{}; // connect fails: no route
    diag::probe_sys sys = none.sys();
    diag::probe_engine engine(sys, echo_plan("203.0.113.9", 1), nullptr, nullptr, nullptr);
    // A missing route does not make start() fail. The source is left with family 0, which callers
    // have to check before they use the address.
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
            // Three hops of two tries make the six sends below. The default script answers
            // nothing, so the run goes through all of them.
            auto plan = udp_plan(destination, 3, 2);
            // Five bytes: the four letters and the terminating zero.
            std::memcpy(plan.interface, "eth9", 5);
            diag::probe_sys sys = net.sys();
            diag::probe_engine engine(sys, plan, recorder::on_report, nullptr, &rec);
            ASSERT_EQ(engine.start(), 0);
            diag::run_blocking(engine);
            EXPECT_EQ(engine.end(), diag::probe_end::hop_limit);
            ASSERT_EQ(net.sends.size(), 6u);
            for (std::size_t i = 0; i < 6; ++i) {
                // Two sends per hop: indexes 0 and 1 have hop limit 1, 2 and 3 have 2, 4 and 5
                // have 3.
                EXPECT_EQ(net.sends[i].hops, static_cast<int>(i / 2 + 1));
                EXPECT_EQ(net.sockets.at(net.sends[i].fd).device, "eth9");
            }
        }
        // Checked after the inner block, where the engine has been destroyed, so sockets it closes
        // in its destructor count as closed. The network is declared outside and outlives it.
        EXPECT_EQ(net.open_count(), 0);
    }
}

TEST(Sends, AnInterfaceThatCannotBeBoundIsReportedAndTheRunGoesOn)
{
    network net;
    // Makes the fake refuse to bind a socket to the named interface.
    net.fail_bind_device_errno = ENODEV;
    auto plan = udp_plan("203.0.113.9", 1, 1);
    std::memcpy(plan.interface, "nope0", 6);
    diag::probe_sys sys = net.sys();
    diag::probe_engine engine(sys, plan, nullptr, nullptr, nullptr);
    // The failed bind shows up in interface_error() and not here, so a caller that must use that
    // interface has to ask for it.
    ASSERT_EQ(engine.start(), 0);
    diag::run_blocking(engine);
    EXPECT_EQ(engine.interface_error(), ENODEV);
    EXPECT_EQ(net.sends.size(), 1u);
}

TEST(Sends, WithoutADeadlineTheTriesOfAHopLeaveBackToBackAtTheBudgetsPace)
{
    network net;
    // Only the last try of each hop is answered, late.
    script_chain(net, {"203.0.113.9", {"198.51.100.1"}, [](int, int t) { return t == 3 ? 9'000'000 : -1; }}, 3);
    auto plan = udp_plan("203.0.113.9", 5, 3);
    // A negative wait means no deadline. Unanswered tries then produce no time-out report, which
    // is why the outcomes below hold nothing for probes 1, 2, 4 and 5.
    plan.wait_us = -1;
    recorder rec;
    auto got = run(net, plan, rec);
    EXPECT_EQ(got.end, diag::probe_end::finished);
    EXPECT_EQ(got.outcomes, (std::vector<std::string>{"3:198.51.100.1/11@9000", "6:203.0.113.9/3@9000"}));
    // The third try of hop 1 leaves at 4 ms and is answered 9 s later; hop 2 starts only then. All
    // three tries of both hops are sent, since no answer comes before the last.
    ASSERT_EQ(net.sends.size(), 6u);
    EXPECT_EQ(net.sends[1].at_us - net.sends[0].at_us, 2'000);
    EXPECT_EQ(net.sends[2].at_us - net.sends[0].at_us, 4'000);

    // An answer before the hop's last try has left ends the hop: the rest stay.
    network quick;
    // At the default pace the second try would leave 2 ms after the first. The answer is there
    // after 0.5 ms, so each hop needs one probe, and hop 2 still starts at number 4.
    script_chain(quick, {"203.0.113.9", {"198.51.100.1"}, [](int, int) { return 500; }}, 3);
    recorder rec2;
    auto fast = run(quick, plan, rec2);
    EXPECT_EQ(fast.outcomes, (std::vector<std::string>{"1:198.51.100.1/11@0", "4:203.0.113.9/3@0"}));
    EXPECT_EQ(quick.sends.size(), 2u);
}

TEST(Plans, OutOfBoundsPlansAreRefused)
{
    // Each plan starts out valid and has one field broken, so a refusal can be put down to that
    // field.
    auto no_family = echo_plan("203.0.113.9", 1);
    no_family.destination.ss_family = AF_UNIX;
    auto big = echo_plan("203.0.113.9", 1);
    // One byte too many: an IPv4 datagram holds at most 65'535 bytes, and 20 of IP header and 8 of
    // ICMP header leave 65'507 for the payload.
    big.payload_size = 65508;
    // A last hop of 0 lies below the first hop of 1.
    auto hops = udp_plan("203.0.113.9", 0, 1);
    auto tries = udp_plan("203.0.113.9", 3, 4);
    for (const auto &plan : {no_family, big, hops, tries}) {
        network net;
        diag::probe_sys sys = net.sys();
        diag::probe_engine engine(sys, plan, nullptr, nullptr, nullptr);
        // The error comes back as a negative errno, and the engine counts as failed without having
        // been driven.
        EXPECT_EQ(engine.start(), -EINVAL);
        EXPECT_EQ(engine.end(), diag::probe_end::failed);
        EXPECT_EQ(net.open_count(), 0);
    }
}

// ---- When an answer counts, and its round-trip time ---------------------------

// One probe of each prober, with a deadline of 3 s; its answer arrives at
// `arrives` after the send, stamped by the kernel as `stamp` says, and the
// driver wakes at `read` (a loop held by another call wakes it late).
constexpr std::int64_t kLongWait = 3'000'000;
// The smallest value of the type serves as a marker, so negative offsets stay usable for stamps
// from before the send.
constexpr std::int64_t kStampIsArrival = INT64_MIN;
// Both the marker in the table and the value passed to the fake network for a datagram without a
// stamp.
constexpr std::int64_t kNoStamp = -1;

struct arrival_case {
    const char *name;
    std::int64_t arrives_us, stamp_us, read_us; // after the send; stamp: a time after the send, or a marker
    std::string expected;                      // "@ms" for an answer, "-" for a time-out
    unsigned long skipped;
};

// The deadline itself still counts: an arrival at 3'000'000 us is an answer, one at 3'000'001 us
// is not. Rows with a usable stamp go by the arrival and the others by the read, so without a
// stamp an arrival at 500 ms that is read at 700 ms gives "@700".
const arrival_case kArrivalCases[] = {
    {"on time", 500'000, kStampIsArrival, 500'000, "@500", 0},
    {"read 4 s late, arrived at 0.5 s", 500'000, kStampIsArrival, 4'000'000, "@500", 0},
    {"arrived at the deadline, read 5 ms later", kLongWait, kStampIsArrival, kLongWait + 5'000, "@3000", 0},
    {"arrived after the deadline, read later", 3'500'000, kStampIsArrival, 4'000'000, "-", 1},
    {"arrived just after the deadline, read at once", kLongWait + 1, kStampIsArrival, kLongWait + 1, "-", 1},
    {"no stamp: the read's time", 500'000, kNoStamp, 700'000, "@700", 0},
    {"no stamp, read after the deadline", 500'000, kNoStamp, 4'000'000, "-", 1},
    // The wall clock stepped between the arrival and the read: a stamp
    // after the read, or before the send, gives way to the read.
    {"stamp after the read (clock stepped back)", 500'000, 1'700'000, 600'000, "@600", 0},
    {"stamp before the send (clock stepped forward)", 500'000, -2'000'000, 600'000, "@600", 0},
};

struct prober {
    const char *name;
    diag::probe_kind kind;
    // The router is null for the echo probers, whose answers come from the target; answer_for()
    // uses it for UDP alone.
    const char *target, *local, *router;
};

const prober kProbers[] = {
    {"echo v4", diag::probe_kind::echo, "203.0.113.9", "198.51.100.1", nullptr},
    {"echo v6", diag::probe_kind::echo, "2001:db8:2::9", "2001:db8:1::2", nullptr},
    {"udp v4", diag::probe_kind::udp, "203.0.113.9", "198.51.100.1", "198.51.100.254"},
    {"udp v6", diag::probe_kind::udp, "2001:db8:3::9", "2001:db8:1::2", "2001:db8:1::1"},
};

// The answer a prober gets for d: an echo reply, or time exceeded from the router.
bytes answer_for(const prober &p, network &n, const sent_datagram &d, sockaddr_storage &from)
{
    const bool v6 = n.local.ss_family == AF_INET6;
    if (p.kind == diag::probe_kind::echo) {
        from = address(p.target);
        return fake::reply_to(d, from, n.local);
    }
    from = address(p.router);
    return fake::error_quoting(from, d, n.local, v6 ? 3 : 11, 0);
}

// One echo, or one try at one hop: a single outcome, answered or timed out, ends the run.
diag::probe_plan one_probe(const prober &p)
{
    auto plan = p.kind == diag::probe_kind::echo ? echo_plan(p.target, 1) : udp_plan(p.target, 1, 1);
    plan.wait_us = kLongWait;
    return plan;
}

// Gives the first outcome in the form of the tables' expected field, passing over the report of
// the send. "none" matches no expected value, so a probe left open fails the comparison.
std::string outcome_of(const recorder &rec)
{
    for (const auto &r : rec.reports) {
        if (r.event == diag::probe_event::answered)
            return "@" + std::to_string(r.rtt_us / 1000);
        if (r.event == diag::probe_event::timed_out)
            return "-";
    }
    return "none";
}

TEST(ArrivalTime, AnAnswerCountsByWhenItArrivedAndItsTimeRunsToItsArrival)
{
    // Every prober meets every arrival case, and a failure names both through the trace.
    for (const auto &p : kProbers) {
        for (const auto &c : kArrivalCases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.name);
            network net;
            net.local = address(p.local);
            net.responder = [&p, c](network &n, const sent_datagram &d) {
                sockaddr_storage from{};
                bytes answer = answer_for(p, n, d, from);
                // Two clocks are at play: the arrival decides when the fake has the datagram
                // ready, the stamp is what the engine is told. They agree unless the case gives a
                // stamp of its own or none.
                std::int64_t stamp = c.stamp_us == kStampIsArrival ? d.at_us + c.arrives_us
                                     : c.stamp_us == kNoStamp     ? kNoStamp
                                                                  : d.at_us + c.stamp_us;
                n.arrive_stamped(d.at_us + c.arrives_us, stamp, answer, from);
            };
            recorder rec;
            diag::probe_sys sys = net.sys();
            diag::probe_engine engine(sys, one_probe(p), recorder::on_report, nullptr, &rec);
            ASSERT_EQ(engine.start(), 0);
            engine.on_time(); // sends
            ASSERT_EQ(net.sends.size(), 1u);
            // The clock jumps straight to the read, with no wake in between, as if the loop had
            // been held up. In some rows the deadline has passed by now while the answer is still
            // waiting.
            net.now_us = net.sends[0].at_us + c.read_us;
            // Has to take in what is waiting before it declares a time-out; otherwise an answer
            // that arrived at 0.5 s and is read at 4 s would be lost.
            engine.on_readable();
            EXPECT_EQ(outcome_of(rec), c.expected);
            EXPECT_EQ(engine.skipped(), c.skipped);
            EXPECT_TRUE(engine.ended());
        }
    }
}

// Past a deadline everything that arrived by then is read, however much
// came first; a flood that came later is left for the next wake.
TEST(ArrivalTime, PastTheDeadlineAnAnswerBehindAFloodStillCounts)
{
    struct flood_case {
        const char *name;
        std::int64_t answer_at_us;
        std::string expected;
        unsigned long skipped;
    };
    // Each case queues 301 datagrams. With an answer in time, the first 150 are skipped and the
    // run ends at the answer. With a late one, the 150 and the answer itself are skipped, and the
    // flood at 3.3 s stays unread in both.
    const flood_case cases[] = {
        {"answer before the deadline", 200'000, "@200", 150},
        {"answer after the deadline", 3'200'000, "-", 151},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net;
        net.responder = [&c](network &n, const sent_datagram &d) {
            auto dst = address("203.0.113.9");
            for (int i = 0; i < 150; ++i)
                n.arrive(d.at_us + 100'000, fake::echo_reply(dst, n.local, 0x1111, 1), dst);
            n.arrive(d.at_us + c.answer_at_us, fake::reply_to(d, dst, n.local), dst);
            for (int i = 0; i < 150; ++i)
                n.arrive(d.at_us + 3'300'000, fake::echo_reply(dst, n.local, 0x1111, 1), dst);
        };
        auto plan = echo_plan("203.0.113.9", 1);
        plan.wait_us = kLongWait;
        recorder rec;
        diag::probe_sys sys = net.sys();
        diag::probe_engine engine(sys, plan, recorder::on_report, nullptr, &rec);
        ASSERT_EQ(engine.start(), 0);
        engine.on_time();
        net.now_us = net.sends[0].at_us + 4'000'000;
        // The timer's entry point this time: it too has to read the socket before it lets the
        // deadline take effect.
        engine.on_time();
        EXPECT_EQ(outcome_of(rec), c.expected);
        EXPECT_EQ(engine.skipped(), c.skipped);
    }
}

TEST(ArrivalTime, AKernelStampMovesOntoTheMonotonicClockByTheOffsetAtTheRead)
{
    // The two clocks as they stand at the read, with a stamp from the real-time one, all in
    // microseconds.
    struct step_case {
        const char *name;
        std::int64_t stamp, real_now, monotonic_now, expected;
    };
    // The stamp's age on the real-time clock is taken off the monotonic now: 30'000 us before the
    // read gives 899'970'000. A negative age counts as 0, and one larger than the monotonic clock
    // ends at 0 instead of going below it.
    const step_case cases[] = {
        {"arrived 30 ms before the read", 1'700'000'000'000'000 - 30'000, 1'700'000'000'000'000, 900'000'000,
         900'000'000 - 30'000},
        {"stamp after the real-time now: the read", 1'700'000'000'500'000, 1'700'000'000'000'000, 900'000'000,
         900'000'000},
        {"older than the monotonic clock: never below 0", 1'000'000, 1'700'000'000'000'000, 900'000'000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diag::monotonic_arrival_us(c.stamp, c.real_now, c.monotonic_now), c.expected);
    }
}

// ---- The echo payload -----------------------------------------------------------

TEST(EchoPayload, EveryRunDrawsItsOwnRandomBytesAndRepeatsThem)
{
    std::vector<bytes> payloads;
    // Two separate engines with the same plan, so a difference between the payloads has to come
    // from the drawn bytes.
    for (int run_number = 0; run_number < 2; ++run_number) {
        network net;
        net.responder = [](network &n, const sent_datagram &d) {
            n.arrive(d.at_us + 100, fake::reply_to(d, address("203.0.113.9"), n.local), address("203.0.113.9"));
        };
        auto plan = echo_plan("203.0.113.9", 2);
        // Longer than 16 bytes, so that the repetition shows.
        plan.payload_size = 40;
        recorder rec;
        run(net, plan, rec);
        ASSERT_EQ(net.sends.size(), 2u);
        bytes payload = fake::echo_payload(net.sends[0]);
        ASSERT_EQ(payload.size(), 40u);
        EXPECT_EQ(fake::echo_payload(net.sends[1]), payload); // one payload for the run
        // The first 16 bytes are the random ones and the rest repeats them: byte 16 equals byte 0,
        // and byte 39 equals byte 7.
        for (std::size_t i = 16; i < payload.size(); ++i)
            EXPECT_EQ(payload[i], payload[i % 16]);
        payloads.push_back(payload);
    }
    EXPECT_NE(payloads[0], payloads[1]); // 2^-128 to fail
}

// ---- The send budget --------------------------------------------------------------

struct budget_case {
    const char *name;
    // A 0 switches that limit off, unlike -1, which leaves the plan as it is.
    std::int64_t packets_per_second, bytes_per_second; // -1: the plan's defaults
    std::size_t payload;
    int count;
    // Not a whole number for the largest probes: 65'535 bytes at 1'048'576 bytes per second take
    // about 62'499 us.
    double least_gap_us; // between consecutive probes, on average at least
};

TEST(SendBudget, ProbesWithoutAPauseLeaveNoFasterThanTheBudget)
{
    // The payloads lead to the named sizes: 56 bytes and 8 of ICMP header make 64, while 65'507
    // with 28 bytes of ICMP and IP headers make 65'535.
    const budget_case cases[] = {
        // The defaults: 500 packets/s binds small probes ...
        {"64-byte probes, default budget", -1, -1, 56, 100, 2'000},
        // ... and 1 MiB/s big ones: 65,535-byte datagrams.
        {"largest probes, default budget", -1, -1, 65507, 10, 65535.0 * 1e6 / (1 << 20)},
        // Without a budget a probe leaves at its predecessor's answer.
        {"no budget", 0, 0, 56, 100, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net;
        net.responder = [](network &n, const sent_datagram &d) {
            n.arrive(d.at_us + 100, fake::reply_to(d, address("203.0.113.9"), n.local), address("203.0.113.9"));
        };
        auto plan = echo_plan("203.0.113.9", c.count);
        plan.payload_size = c.payload;
        // One test covers both fields, so a case either sets both limits or neither.
        if (c.packets_per_second >= 0) {
            plan.packets_per_second = c.packets_per_second;
            plan.bytes_per_second = c.bytes_per_second;
        }
        recorder rec;
        auto got = run(net, plan, rec);
        EXPECT_EQ(got.end, diag::probe_end::finished);
        ASSERT_EQ(net.sends.size(), static_cast<std::size_t>(c.count));
        std::int64_t first = net.sends[0].at_us;
        // Measured from the first send and not from the previous one, so a wake that is a little
        // late may be followed by a shorter gap. At 2'000 us, probe 11 may not leave before 20'000
        // us.
        for (int k = 1; k < c.count; ++k)
            ASSERT_GE(net.sends[static_cast<std::size_t>(k)].at_us - first,
                      static_cast<std::int64_t>(k * c.least_gap_us))
                << "probe " << k + 1 << " left early";
        // Each probe leaves when the budget allows, not later (the driver
        // wakes to the millisecond).
        std::int64_t span = net.sends.back().at_us - first;
        // The slack is the same for 10 probes as for 100, so rounding at single wakes must not add
        // up over the run.
        EXPECT_LE(span, static_cast<std::int64_t>((c.count - 1) * c.least_gap_us) + 1'100);
        EXPECT_EQ(got.outcomes.size(), static_cast<std::size_t>(c.count));
    }
}

TEST(SendBudget, AWaitForTheBudgetMovesNeitherTheDeadlineNorTheRoundTrip)
{
    network net;
    net.responder = [](network &n, const sent_datagram &d) {
        auto dst = address("203.0.113.9");
        n.arrive(d.at_us + (fake::echo_sequence(d) == 1 ? 100 : 300), fake::reply_to(d, dst, n.local), dst);
    };
    recorder rec;
    diag::probe_sys sys = net.sys();
    // Driven by hand, so that the wait between the two probes can be looked at.
    diag::probe_engine engine(sys, echo_plan("203.0.113.9", 2), recorder::on_report, nullptr, &rec);
    ASSERT_EQ(engine.start(), 0);
    engine.on_time();
    std::int64_t first = net.sends[0].at_us;
    net.now_us = first + 100;
    engine.on_readable(); // probe 1 answered; probe 2 is due but waits for the budget
    EXPECT_EQ(net.sends.size(), 1u);
    // Probe 2 was due at the answer, 100 us after the first send, but 500 packets per second allow
    // it at 2'000 us. The next wake is that moment, not a deadline.
    EXPECT_EQ(engine.next_wake_us(), first + 2'000);
    net.now_us = first + 2'000;
    engine.on_time();
    ASSERT_EQ(net.sends.size(), 2u);
    // The deadline runs from the real send. Counted from when the probe was due, it would fall
    // 1'900 us earlier.
    EXPECT_EQ(engine.next_wake_us(), net.sends[1].at_us + kWait);
    net.now_us = net.sends[1].at_us + 300;
    engine.on_readable();
    // Sent and answered for each of two probes, so index 3 below is the answer to probe 2.
    ASSERT_EQ(rec.reports.size(), 4u);
    // Counted from when the probe was due, this would be 2'200 us.
    EXPECT_EQ(rec.reports[3].rtt_us, 300);
}

// Two runs driven together on one clock, as the daemon's loop drives them.
void run_together(network &net, std::vector<diag::probe_engine *> engines)
{
    for (auto *e : engines)
        ASSERT_EQ(e->start(), 0);
    for (auto *e : engines)
        e->on_time();
    // Bounds the loop, so that runs which keep asking for a wake fail the test instead of hanging
    // it.
    for (int step = 0; step < 100'000; ++step) {
        std::int64_t next = INT64_MAX;
        for (auto *e : engines) {
            if (e->ended())
                continue;
            std::int64_t wake = e->next_wake_us();
            // A negative wake time means that the engine has no timer set; taken as a time, it
            // would be the earliest of all.
            if (wake >= 0 && wake < next)
                next = wake;
            std::int64_t arrival = net.next_arrival(e->receive_fd());
            if (arrival < next)
                next = arrival;
        }
        // No engine has a timer or an arrival left, so nothing can happen any more.
        if (next == INT64_MAX)
            return;
        // The clock moves forward only; a wake that is already past is handled at the present
        // time.
        if (next > net.now_us)
            net.now_us = next;
        // Engines are woken through this one call whether a timer or a datagram was next, so it
        // must also send due probes and handle deadlines.
        for (auto *e : engines)
            e->on_readable();
    }
    FAIL() << "the runs did not end";
}

TEST(SendBudget, RunsThatShareABudgetSplitItInTurn)
{
    network net;
    net.responder = [](network &n, const sent_datagram &d) {
        auto dst = address("203.0.113.9");
        n.arrive(d.at_us + 100, fake::reply_to(d, dst, n.local), dst);
    };
    // 500 packets per second and no byte limit. Declared before the engines, which point to it
    // through their plans, so it is destroyed after them.
    diag::send_budget shared(500, 0);
    auto plan = echo_plan("203.0.113.9", 20);
    plan.shared_budget = &shared;
    plan.packets_per_second = 0; // only the shared budget binds
    plan.bytes_per_second = 0;
    recorder rec_a, rec_b;
    diag::probe_sys sys = net.sys();
    diag::probe_engine a(sys, plan, recorder::on_report, nullptr, &rec_a);
    // Changed once the first engine is built, so that the two runs carry different identifiers and
    // the check below can tell whose probe left.
    plan.identifier = 0x4343;
    diag::probe_engine b(sys, plan, recorder::on_report, nullptr, &rec_b);
    run_together(net, {&a, &b});
    // Stops here if a run is still open, before the checks on its end and its sends.
    ASSERT_TRUE(a.ended() && b.ended());
    EXPECT_EQ(a.end(), diag::probe_end::finished);
    EXPECT_EQ(b.end(), diag::probe_end::finished);
    ASSERT_EQ(net.sends.size(), 40u);
    // Together no faster than the shared budget, and in turn: neither run
    // is ever more than one probe ahead.
    int ahead = 0;
    for (std::size_t k = 0; k < net.sends.size(); ++k) {
        // Send k may leave k times 2'000 us after the first, whichever run it belongs to; the last
        // of the 40 comes no earlier than 78'000 us.
        EXPECT_GE(net.sends[k].at_us - net.sends[0].at_us, static_cast<std::int64_t>(k) * 2'000) << k;
        // Adds one for the first run's probe and takes one off for the second's. A run that sent
        // twice in a row from an even balance would bring it to 2 or -2 and fail.
        ahead += fake::echo_identifier(net.sends[k]) == 0x4242 ? 1 : -1;
        EXPECT_LE(std::abs(ahead), 1) << k;
    }
    EXPECT_EQ(rec_a.outcomes().size(), 20u);
    EXPECT_EQ(rec_b.outcomes().size(), 20u);
}

} // namespace
