// The path engine against a scripted network and clock: probes of a cycle
// in flight together, every answer taken for its own probe (by sequence or
// port, whatever order answers come in), the deadline judged by the
// arrival, loss, the end of the path, and the cycles' spacing in ms.
#include "diag/path_engine.h"

#include "fake_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using fake::address;
using fake::bytes;
using fake::network;
using fake::sent_datagram;

// Times are kept in microseconds, and this is one millisecond, so 3000 * kMs is three seconds.
constexpr std::int64_t kMs = 1000;
const sockaddr_storage kLocal = address("198.51.100.1");

// A report copied into values of its own, with the answerer as text. at_us is the fake clock when
// the report was made, which can be later than the answer's arrival because cycles are reported in
// order.
struct seen {
    diag::path_event event;
    int cycle, hop;
    std::string answerer;
    std::int64_t rtt_us;
    bool from_destination, unreachable;
    std::int64_t at_us;
};

struct recorder {
    // Must be set before the first report, since on_report reads the clock through it; the
    // fixture's constructor does so.
    network *net = nullptr;
    std::vector<seen> reports;
    // The engine's callback: self is the pointer given to the engine along with the function, here
    // the recorder itself.
    static void on_report(void *self, const diag::path_report &r)
    {
        auto &me = *static_cast<recorder *>(self);
        me.reports.push_back({r.event, r.cycle, r.hop, fake::text_of(r.answerer), r.rtt_us, r.from_destination,
                              r.unreachable, me.net->now_us});
    }
    // Keeps the order in which the reports were made, so the tests can index the result by cycle.
    std::vector<seen> of(diag::path_event event) const
    {
        std::vector<seen> out;
        std::copy_if(reports.begin(), reports.end(), std::back_inserter(out),
                     [&](const seen &s) { return s.event == event; });
        return out;
    }
    // "cycle.hop:answerer@ms" for answers, "cycle.hop:-" for time-outs.
    std::vector<std::string> outcomes() const
    {
        std::vector<std::string> out;
        // Only answers and time-outs become text; the ends of cycles and failed sends are left
        // out.
        for (const auto &r : reports) {
            std::string key = std::to_string(r.cycle) + "." + std::to_string(r.hop) + ":";
            if (r.event == diag::path_event::answered)
                out.push_back(key + r.answerer + "@" + std::to_string(r.rtt_us / kMs));
            else if (r.event == diag::path_event::timed_out)
                out.push_back(key + "-");
        }
        // Sorting makes the comparison independent of arrival order. The order is that of text,
        // where "1.10" comes before "1.2", so expected lists must be written that way too.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A chain: routers 203.0.113.1 .. (dest_hop - 1), the destination at
// dest_hop. rtt(cycle, hop) gives each answer's delay, or -1 for none.
struct chain {
    int dest_hop = 3;
    sockaddr_storage destination = address("203.0.113.99");
    // Called at every send, so a test may make the delay depend on the cycle and the hop. For UDP
    // without a port_cycles map the cycle passed is 0.
    std::function<std::int64_t(int cycle, int hop)> rtt = [](int, int) { return 10 * kMs; };
    std::vector<int> silent_hops;          // routers that never answer
    // 0 means there is no such router. Otherwise it answers each probe that would get as far as
    // its hop or beyond.
    int unreachable_at = 0;                // a router that says "no way on"

    // IPv4 only: hop 2 is 203.0.113.2. A test with an IPv6 path has to supply its own router
    // addresses.
    static sockaddr_storage router(int hop)
    {
        return address(("203.0.113." + std::to_string(hop)).c_str());
    }

    // The cycle sits above the low six bits of the sequence, counted from 0: sequences 0 to 63
    // give cycle 1, and 64 gives cycle 2.
    static int cycle_of_echo(const sent_datagram &d) { return (fake::echo_sequence(d) >> 6) + 1; }

    // The responder keeps pointers to this chain and to the map, so both must outlive the
    // network's last send. Fields changed after install() still take effect, since they are read
    // anew for each datagram.
    void install(network &net, bool udp, std::map<std::uint16_t, int> *port_cycles = nullptr)
    {
        net.responder = [this, udp, port_cycles](network &n, const sent_datagram &d) {
            int cycle = 0;
            if (!udp)
                cycle = cycle_of_echo(d);
            else if (port_cycles)
                cycle = ++(*port_cycles)[static_cast<std::uint16_t>(d.hops)];
            std::int64_t delay = rtt(cycle, d.hops);
            // A negative delay is loss: nothing is put on the wire, and the engine can only learn
            // of it from its deadline.
            if (delay < 0)
                return;
            const bool v6 = destination.ss_family == AF_INET6;
            // Tested before the ordinary routers, so this hop refuses instead of reporting an
            // expired hop count. With unreachable_at at 2, probes 2, 3 and 4 are all answered by
            // router 2, while probe 1 falls through to router 1. The numbers depend on the family
            // because ICMP and ICMPv6 number their errors differently.
            if (unreachable_at && d.hops >= unreachable_at) {
                n.arrive(n.now_us + delay, fake::error_quoting(router(unreachable_at), d, n.local, v6 ? 1 : 3, 0),
                         router(unreachable_at));
                return;
            }
            if (d.hops < dest_hop) {
                if (std::find(silent_hops.begin(), silent_hops.end(), d.hops) != silent_hops.end())
                    return;
                n.arrive(n.now_us + delay, fake::error_quoting(router(d.hops), d, n.local, v6 ? 3 : 11, 0),
                         router(d.hops));
                return;
            }
            // A probe with more hops than needed arrives as well: with dest_hop 3, hop counts 3, 4
            // and 5 all end here. An echo probe gets a reply, while a UDP probe gets an error that
            // quotes it.
            if (udp)
                n.arrive(n.now_us + delay, fake::error_quoting(destination, d, n.local, v6 ? 1 : 3, v6 ? 4 : 3),
                         destination);
            else
                n.arrive(n.now_us + delay, fake::reply_to(d, destination, n.local), destination);
        };
    }
};

// The destination is copied from the chain here, so a test that changes it must do so before this
// call.
diag::path_plan plan_for(const chain &c, int cycles, int max_hop = 5, diag::probe_kind kind = diag::probe_kind::echo)
{
    diag::path_plan plan;
    plan.kind = kind;
    plan.destination = c.destination;
    plan.payload_size = 24;
    // The wait is three times the interval, so a cycle with a lost probe is still open while later
    // cycles leave.
    plan.wait_us = 3000 * kMs;
    plan.interval_us = 1000 * kMs;
    plan.cycles = cycles;
    plan.max_hop = max_hop;
    plan.find_source = false;
    return plan;
}

// Plays the daemon's loop on the fake clock: wakes the engine at its time
// or at the next arrival, whichever comes first.
void drive(diag::path_engine &engine, network &net, std::int64_t until = INT64_MAX)
{
    // Read once, so the engine must have been started before drive() is called.
    const int fd = engine.receive_fd();
    while (!engine.ended() && net.now_us < until) {
        std::int64_t wake = engine.next_wake_us();
        std::int64_t arrival = net.next_arrival(fd);
        // A negative wake time means the engine has no timer set, so only an arrival can move the
        // run on.
        std::int64_t next = std::min(wake < 0 ? INT64_MAX : wake, arrival);
        // Ends drive() with a failure where the loop could otherwise never finish. It returns from
        // this function only, so the test goes on to its own checks.
        ASSERT_NE(next, INT64_MAX) << "the run waits for nothing that can come";
        // The clock stays at the last event handled and is not moved up to the limit.
        if (next > until)
            return;
        // The clock never runs backwards: a wake time already past is served at the present time.
        if (next > net.now_us)
            net.now_us = next;
        // When an arrival and a wake fall on the same instant the arrival is read first, as for an
        // answer that comes exactly at its deadline.
        if (arrival <= net.now_us)
            engine.on_readable();
        else
            engine.on_time();
    }
}

// Each test makes its engine after the fixture, so the engine is destroyed first, while the
// network, recorder and sys it points to still exist.
struct fixture {
    network net;
    recorder rec;
    chain path;
    // Built from net, so it has to be declared after it.
    diag::probe_sys sys = net.sys(); // the engine keeps a reference
    fixture()
    {
        net.local = kLocal;
        rec.net = &net;
    }
    // Reads the cycle from the echo sequence, so it suits echo runs only. The hops come back in
    // the order sent.
    std::vector<int> hops_sent_in(int cycle) const
    {
        std::vector<int> out;
        for (const auto &d : net.sends)
            if (chain::cycle_of_echo(d) == cycle)
                out.push_back(d.hops);
        return out;
    }
};

TEST(PathEngine, ACycleSendsEveryHopWithoutWaitingAndLaterCyclesStopAtTheDestination)
{
    fixture f;
    f.path.rtt = [](int, int) { return 50 * kMs; };
    f.path.install(f.net, false);
    diag::path_engine engine(f.sys, plan_for(f.path, 3), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    const std::int64_t t0 = f.net.now_us;
    drive(engine, f.net);
    ASSERT_EQ(engine.end(), diag::path_end::finished);
    // The first cycle's five probes left 2 ms apart (the run's own budget),
    // all before the first answer came back 50 ms later.
    std::vector<std::int64_t> first;
    for (const auto &d : f.net.sends)
        if (chain::cycle_of_echo(d) == 1)
            first.push_back(d.at_us - t0);
    EXPECT_EQ(first, (std::vector<std::int64_t>{0, 2 * kMs, 4 * kMs, 6 * kMs, 8 * kMs}));
    EXPECT_EQ(f.hops_sent_in(1), (std::vector<int>{1, 2, 3, 4, 5}));
    // The first cycle did not know where the path ends and went up to max_hop; its answers showed
    // the destination at hop 3, and later cycles stop there.
    EXPECT_EQ(f.hops_sent_in(2), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f.hops_sent_in(3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(engine.path_end_hop(), 3);
    // Hops 4 and 5 of the first cycle reached the destination too.
    auto answers = f.rec.of(diag::path_event::answered);
    // Five probes in the first cycle and three in each of the other two.
    ASSERT_EQ(answers.size(), 11u);
    for (const auto &a : answers) {
        EXPECT_EQ(a.rtt_us, 50 * kMs);
        EXPECT_EQ(a.from_destination, a.hop >= 3);
    }
    auto cycles = f.rec.of(diag::path_event::cycle_over);
    ASSERT_EQ(cycles.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cycles[static_cast<std::size_t>(i)].cycle, i + 1);
    // Each cycle is over with its last answer: 1 s apart.
    EXPECT_EQ(cycles[1].at_us - cycles[0].at_us, 1000 * kMs - 4 * kMs);
    EXPECT_EQ(cycles[2].at_us - cycles[1].at_us, 1000 * kMs);
}

TEST(PathEngine, EveryAnswerIsTakenForItsOwnProbeInWhateverOrderItComes)
{
    fixture f;
    // Hop 1 answers slowly, hop 2 fast, and the first cycle's answers come
    // after the second cycle has left: the times stay each probe's own.
    f.path.rtt = [](int cycle, int hop) -> std::int64_t {
        // Sent at 0, the first cycle's hop 1 is answered at 1500 ms, whereas the second cycle's,
        // sent at 1000 ms, is answered at 1080 ms. Matching answers by hop alone would swap the
        // two.
        if (hop == 1)
            return (cycle == 1 ? 1500 : 80) * kMs;
        return (hop == 2 ? 5 : 20) * kMs;
    };
    f.path.install(f.net, false);
    auto plan = plan_for(f.path, 2, 3);
    diag::path_engine engine(f.sys, plan, recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    drive(engine, f.net);
    EXPECT_EQ(f.rec.outcomes(), (std::vector<std::string>{"1.1:203.0.113.1@1500", "1.2:203.0.113.2@5",
                                                           "1.3:203.0.113.99@20", "2.1:203.0.113.1@80",
                                                           "2.2:203.0.113.2@5", "2.3:203.0.113.99@20"}));
    // The second cycle is over first, but it is reported after the first:
    // every report of a cycle, then the cycle, then the next one's.
    std::vector<std::pair<int, int>> order;
    // The second number is 1 for the end of a cycle and 0 for an answer, so the list shows that
    // the cycles' reports do not mix.
    for (const auto &r : f.rec.reports)
        order.push_back({r.cycle, r.event == diag::path_event::cycle_over});
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 0}, {1, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 0}, {2, 0}, {2, 1}}));
    auto cycles = f.rec.of(diag::path_event::cycle_over);
    ASSERT_EQ(cycles.size(), 2u);
    EXPECT_EQ(cycles[0].cycle, 1);
    EXPECT_EQ(cycles[1].cycle, 2);
    // Cycle 2 was complete by 1080 ms but had to wait for cycle 1, so both are reported at the
    // instant cycle 1 ends.
    EXPECT_EQ(cycles[0].at_us, cycles[1].at_us);
}

TEST(PathEngine, AnAnswerThatArrivedAfterItsDeadlineIsNotCountedHoweverEarlyItIsRead)
{
    struct case_t {
        std::int64_t rtt_ms;
        bool counted;
    };
    // The wait is 3000 ms and the limit itself counts: an answer after exactly 3000 ms is taken,
    // one after 3001 ms is lost.
    for (const case_t c : {case_t{2999, true}, case_t{3000, true}, case_t{3001, false}, case_t{4500, false}}) {
        fixture f;
        f.path.rtt = [&](int, int hop) { return hop == 2 ? c.rtt_ms * kMs : 10 * kMs; };
        f.path.install(f.net, false);
        diag::path_engine engine(f.sys, plan_for(f.path, 1, 3), recorder::on_report, &f.rec);
        ASSERT_EQ(engine.start(), 0);
        drive(engine, f.net);
        const auto outcomes = f.rec.outcomes();
        const bool answered =
            std::count(outcomes.begin(), outcomes.end(), "1.2:203.0.113.2@" + std::to_string(c.rtt_ms)) == 1;
        EXPECT_EQ(answered, c.counted) << c.rtt_ms;
        // The probe has exactly one outcome, so a time-out is reported just when the answer was
        // not counted.
        EXPECT_EQ(f.rec.of(diag::path_event::timed_out).size(), c.counted ? 0u : 1u) << c.rtt_ms;
    }
    // Read long after it came (a loop held elsewhere): the arrival decides.
    fixture f;
    f.path.rtt = [](int, int) { return 10 * kMs; };
    f.path.install(f.net, false);
    diag::path_engine engine(f.sys, plan_for(f.path, 1, 3), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    // The probes leave at 0, 2 and 4 ms and the first answer is due at 10 ms, so stopping at 5 ms
    // leaves every answer unread.
    drive(engine, f.net, f.net.now_us + 5 * kMs); // all three out, none read
    f.net.now_us += 5000 * kMs;
    // Calls on_time() and not on_readable(), with all three deadlines past. The engine must
    // therefore read the waiting answers before it gives up on any probe.
    engine.on_time();
    EXPECT_EQ(f.rec.outcomes(), (std::vector<std::string>{"1.1:203.0.113.1@10", "1.2:203.0.113.2@10",
                                                           "1.3:203.0.113.99@10"}));
    EXPECT_TRUE(engine.ended());
}

TEST(PathEngine, ALateAnswerIsCountedAsLateAndItsProbeAsLost)
{
    fixture f;
    // Hop 2 of the first cycle leaves at 2 ms, so its deadline is at 3002 ms and its answer comes
    // at 3502 ms, while the fifth cycle only starts at 4000 ms.
    f.path.rtt = [](int cycle, int hop) { return cycle == 1 && hop == 2 ? 3500 * kMs : 10 * kMs; };
    f.path.install(f.net, false);
    // Five cycles: the run is still going when the answer comes at 3.5 s.
    diag::path_engine engine(f.sys, plan_for(f.path, 5, 3), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    drive(engine, f.net);
    auto lost = f.rec.of(diag::path_event::timed_out);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ((std::pair{lost[0].cycle, lost[0].hop}), (std::pair{1, 2}));
    // The late answer adds to this counter only. The probe stays lost, which leaves 14 of the 15
    // probes answered.
    EXPECT_EQ(engine.late(), 1u);
    EXPECT_EQ(f.rec.of(diag::path_event::answered).size(), 14u);
}

TEST(PathEngine, LossAtTheDestinationIsTheDestinationsOwnAndEndsEachCycleAtItsDeadline)
{
    fixture f;
    // One probe in four to the destination gets no answer.
    f.path.rtt = [](int cycle, int hop) -> std::int64_t { return hop >= 3 && cycle % 4 == 2 ? -1 : 10 * kMs; };
    f.path.install(f.net, false);
    diag::path_engine engine(f.sys, plan_for(f.path, 8, 3), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    const std::int64_t t0 = f.net.now_us;
    drive(engine, f.net);
    auto lost = f.rec.of(diag::path_event::timed_out);
    ASSERT_EQ(lost.size(), 2u);
    for (const auto &l : lost)
        EXPECT_EQ(l.hop, 3);
    auto cycles = f.rec.of(diag::path_event::cycle_over);
    ASSERT_EQ(cycles.size(), 8u);
    // Cycle 2 waited for its lost probe (sent at 1 s + 4 ms) to its deadline;
    // cycles 3 and 4 ended by then and are reported right after it.
    EXPECT_EQ(cycles[1].at_us - t0, 1004 * kMs + 3000 * kMs);
    // With nothing before them, cycles 3 and 4 would have been over at 2014 ms and 3014 ms.
    EXPECT_EQ(cycles[2].at_us, cycles[1].at_us);
    EXPECT_EQ(cycles[3].at_us, cycles[1].at_us);
    // Cycle 5 sends hop 3 at 4004 ms, just as cycle 2 is given up, and ends 10 ms later with
    // nothing to wait for.
    EXPECT_EQ(cycles[4].at_us - t0, 4004 * kMs + 10 * kMs);
}

TEST(PathEngine, FifteenHopsWithSilentRoutersKeepTheIntervalNotTheWaits)
{
    fixture f;
    f.path.dest_hop = 15;
    // All of these lie before the destination. Probes sent past hop 15 in the first cycle are
    // answered by the destination, so they add no losses.
    f.path.silent_hops = {3, 4, 7, 8, 9, 12};
    f.path.rtt = [](int, int hop) { return hop * kMs; };
    f.path.install(f.net, false);
    diag::path_engine engine(f.sys, plan_for(f.path, 10, 30), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    const std::int64_t t0 = f.net.now_us;
    drive(engine, f.net);
    ASSERT_EQ(engine.end(), diag::path_end::finished);
    auto cycles = f.rec.of(diag::path_event::cycle_over);
    ASSERT_EQ(cycles.size(), 10u);
    // One probe at a time would take six waits of 3 s per cycle; here each
    // cycle is over when its silent probes' deadlines pass, 1 s apart (give
    // or take the budget's spacing: after a pause two probes leave at once).
    for (std::size_t i = 1; i < cycles.size(); ++i)
        EXPECT_NEAR(cycles[i].at_us - cycles[i - 1].at_us, 1000 * kMs, 2 * kMs) << i;
    // The tenth cycle starts at 9 s and waits 3 s for its silent routers; the other 100 ms leave
    // room for the spacing between its sends.
    EXPECT_LT(cycles.back().at_us - t0, 9000 * kMs + 3100 * kMs);
    // Six silent routers in each of ten cycles.
    EXPECT_EQ(f.rec.of(diag::path_event::timed_out).size(), 60u);
}

TEST(PathEngine, UdpProbesAreNamedByTheirDestinationPortFromTheRunsOwnSocket)
{
    fixture f;
    std::map<std::uint16_t, int> cycles_by_hop;
    // The first cycle's hop 1 is answered at 1200 ms, after the second cycle's hop 1 was sent at
    // 1000 ms and answered at 1001 ms. Only the destination port tells the two probes apart.
    f.path.rtt = [](int cycle, int hop) -> std::int64_t { return cycle == 1 && hop == 1 ? 1200 * kMs : hop * kMs; };
    f.path.install(f.net, true, &cycles_by_hop);
    auto plan = plan_for(f.path, 3, 4, diag::probe_kind::udp);
    diag::path_engine engine(f.sys, plan, recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    drive(engine, f.net);
    ASSERT_EQ(engine.end(), diag::path_end::finished);
    std::vector<std::uint16_t> ports, sources;
    for (const auto &d : f.net.sends) {
        // The cast holds because this path is IPv4; sin_port is in network byte order, hence
        // ntohs.
        ports.push_back(ntohs(reinterpret_cast<const sockaddr_in &>(d.to).sin_port));
        sources.push_back(d.port);
    }
    // One source port for the run; a destination port for each probe.
    EXPECT_EQ(std::count(sources.begin(), sources.end(), sources[0]), static_cast<long>(sources.size()));
    auto sorted = ports;
    std::sort(sorted.begin(), sorted.end());
    // Equal ports would be neighbours once sorted, so finding no such pair proves that no port was
    // used twice, in any cycle.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // Only the first cycle has a hop 4: that probe had already left when hop 3's answer showed
    // where the path ends.
    EXPECT_EQ(f.rec.outcomes(),
              (std::vector<std::string>{"1.1:203.0.113.1@1200", "1.2:203.0.113.2@2", "1.3:203.0.113.99@3",
                                        "1.4:203.0.113.99@4", "2.1:203.0.113.1@1", "2.2:203.0.113.2@2",
                                        "2.3:203.0.113.99@3", "3.1:203.0.113.1@1", "3.2:203.0.113.2@2",
                                        "3.3:203.0.113.99@3"}));
}

TEST(PathEngine, AnswersForOtherRunsAndForgedRepliesAreSkipped)
{
    fixture f;
    f.path.dest_hop = 2;
    f.path.install(f.net, false);
    // A copy, not a reference: the new responder calls it for the real answer, and through a
    // reference it would call itself without end.
    auto base = f.net.responder;
    f.net.responder = [&](network &n, const sent_datagram &d) {
        // Before the real answer: another run's identifier, a reply whose
        // payload is not ours, one for a sequence we never sent.
        sent_datagram other = d;
        other.data[4] ^= 0x55;
        n.arrive(n.now_us + kMs, fake::reply_to(other, f.path.destination, n.local), f.path.destination);
        bytes wrong = fake::echo_payload(d);
        wrong[0] ^= 1;
        n.arrive(n.now_us + kMs,
                 fake::echo_reply(f.path.destination, n.local, fake::echo_identifier(d), fake::echo_sequence(d), wrong),
                 f.path.destination);
        n.arrive(n.now_us + kMs,
                 fake::echo_reply(f.path.destination, n.local, fake::echo_identifier(d),
                                  static_cast<std::uint16_t>(fake::echo_sequence(d) + (40 << 6)), fake::echo_payload(d)),
                 f.path.destination);
        // The real answer comes 10 ms after the send and the false ones after 1 ms. Had one of
        // those been taken, the outcome would end in @1.
        base(n, d);
    };
    diag::path_engine engine(f.sys, plan_for(f.path, 1, 2), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    drive(engine, f.net);
    EXPECT_EQ(f.rec.outcomes(), (std::vector<std::string>{"1.1:203.0.113.1@10", "1.2:203.0.113.99@10"}));
    // Three false replies for each of the two probes.
    EXPECT_EQ(engine.skipped(), 6u);
}

TEST(PathEngine, ARouterThatCannotReachTheDestinationEndsThePath)
{
    fixture f;
    f.path.dest_hop = 5;
    f.path.unreachable_at = 2;
    f.path.install(f.net, false);
    diag::path_engine engine(f.sys, plan_for(f.path, 2, 5), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    drive(engine, f.net);
    // The path ends at the router that refused, although the destination is at hop 5 and the plan
    // allows five hops.
    EXPECT_EQ(engine.path_end_hop(), 2);
    EXPECT_EQ(f.hops_sent_in(2), (std::vector<int>{1, 2}));
    auto answers = f.rec.of(diag::path_event::answered);
    ASSERT_FALSE(answers.empty());
    for (const auto &a : answers)
        EXPECT_EQ(a.unreachable, a.hop >= 2) << a.hop;
}

TEST(PathEngine, IPv6EchoProbesSetTheHopLimitAndMatchTheirAnswers)
{
    fixture f;
    // Replaces the IPv4 address set by the fixture, so that both ends of the path are of one
    // family.
    f.net.local = address("2001:db8::1");
    f.path.destination = address("2001:db8:9::9");
    f.path.dest_hop = 2;
    f.path.install(f.net, false);
    auto base = f.net.responder;
    // Routers answer from IPv6 addresses here.
    f.net.responder = [&](network &n, const sent_datagram &d) {
        // The chain's own routers have IPv4 addresses, so hop 1 is answered here and the chain
        // only sees probes that reach the destination.
        if (d.hops < 2)
            n.arrive(n.now_us + 7 * kMs, fake::error_quoting(address("2001:db8:1::1"), d, n.local, 3, 0),
                     address("2001:db8:1::1"));
        else
            base(n, d);
    };
    diag::path_engine engine(f.sys, plan_for(f.path, 2, 3), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    drive(engine, f.net);
    ASSERT_EQ(engine.end(), diag::path_end::finished);
    // Cycle 1 goes up to max_hop 3, and its hop 3 reaches the destination as well; cycle 2 stops
    // at hop 2.
    EXPECT_EQ(f.rec.outcomes(), (std::vector<std::string>{"1.1:2001:db8:1::1@7", "1.2:2001:db8:9::9@10",
                                                           "1.3:2001:db8:9::9@10", "2.1:2001:db8:1::1@7",
                                                           "2.2:2001:db8:9::9@10"}));
}

TEST(PathEngine, AFailedSendEndsTheRun)
{
    fixture f;
    f.path.install(f.net, false);
    // The second send of the run is hop 2 of the first cycle, so start() still succeeds and the
    // failure comes up while the run is driven.
    f.net.fail_send_number = 2;
    f.net.fail_send_errno = ENETUNREACH;
    diag::path_engine engine(f.sys, plan_for(f.path, 3), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    drive(engine, f.net);
    EXPECT_EQ(engine.end(), diag::path_end::failed);
    // The errno of the failed send is kept as it was, with its positive sign, unlike the negative
    // value start() returns for a refused plan.
    EXPECT_EQ(engine.send_error(), ENETUNREACH);
    ASSERT_FALSE(f.rec.of(diag::path_event::send_failed).empty());
    EXPECT_EQ(f.rec.of(diag::path_event::send_failed)[0].hop, 2);
}

TEST(PathEngine, TheRingStaysBoundedAndAProbeWhoseSlotIsNeededEndsUnanswered)
{
    fixture f;
    f.path.dest_hop = 2;
    f.path.rtt = [](int, int hop) -> std::int64_t { return hop == 1 ? -1 : kMs; };
    f.path.install(f.net, false);
    auto plan = plan_for(f.path, 200, 2);
    // With a wait of 60 s and a cycle every 100 ms, 600 cycles could be open at once, far more
    // than the ring holds. Slots therefore run out long before any deadline.
    plan.wait_us = 60000 * kMs;
    plan.interval_us = 100 * kMs;
    diag::path_engine engine(f.sys, plan, recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    EXPECT_EQ(engine.cycles_in_flight(), diag::kPathMaxCyclesInFlight);
    drive(engine, f.net);
    ASSERT_EQ(engine.end(), diag::path_end::finished);
    auto lost = f.rec.of(diag::path_event::timed_out);
    // Hop 1 never answers, so each of the 200 cycles loses one probe, whether to a needed slot or
    // to the end of its wait.
    ASSERT_EQ(lost.size(), 200u);
    // Cycle 1's silent probe ended when cycle 65 needed its slot, 6.4 s on.
    EXPECT_EQ(lost[0].cycle, 1);
    // The silent probe was all that kept cycle 1 open, so the cycle is reported over at the very
    // instant the probe is given up.
    EXPECT_EQ(lost[0].at_us - f.rec.of(diag::path_event::cycle_over).front().at_us, 0);
    EXPECT_EQ(f.rec.of(diag::path_event::cycle_over).size(), 200u);
}

TEST(PathEngine, StopEndsTheRunWithoutReportingTheProbesStillOut)
{
    fixture f;
    f.path.rtt = [](int, int) { return 500 * kMs; };
    f.path.install(f.net, false);
    diag::path_engine engine(f.sys, plan_for(f.path, 5), recorder::on_report, &f.rec);
    ASSERT_EQ(engine.start(), 0);
    // By 100 ms the first cycle's five probes have left, and no answer is due before 500 ms, so
    // all five are still out when the run is stopped.
    drive(engine, f.net, f.net.now_us + 100 * kMs);
    engine.stop();
    EXPECT_EQ(engine.end(), diag::path_end::stopped);
    EXPECT_TRUE(f.rec.reports.empty());
    // After a stop there is neither a descriptor to watch nor a time to wake at; both are given as
    // -1.
    EXPECT_EQ(engine.receive_fd(), -1);
    EXPECT_EQ(engine.next_wake_us(), -1);
}

TEST(PathEngine, PlansOutOfBoundsAreRefused)
{
    struct case_t {
        const char *what;
        // Spoils one field of a plan that is otherwise valid, so a refusal can only come from that
        // bound.
        std::function<void(diag::path_plan &)> change;
    };
    const case_t cases[] = {
        {"no cycles", [](diag::path_plan &p) { p.cycles = 0; }},
        {"too many cycles", [](diag::path_plan &p) { p.cycles = diag::kPathMaxCycles + 1; }},
        {"no hops", [](diag::path_plan &p) { p.max_hop = 0; }},
        {"too many hops", [](diag::path_plan &p) { p.max_hop = diag::kPathMaxHops + 1; }},
        {"no wait", [](diag::path_plan &p) { p.wait_us = 0; }},
        {"no interval", [](diag::path_plan &p) { p.interval_us = 0; }},
        {"no family", [](diag::path_plan &p) { p.destination.ss_family = AF_UNIX; }},
        {"payload", [](diag::path_plan &p) { p.payload_size = 70000; }},
    };
    for (const auto &c : cases) {
        fixture f;
        auto plan = plan_for(f.path, 3);
        c.change(plan);
        diag::path_engine engine(f.sys, plan, recorder::on_report, &f.rec);
        // A refused plan shows twice: start() returns the negative errno, and the run counts as
        // failed without ever being driven.
        EXPECT_EQ(engine.start(), -EINVAL) << c.what;
        EXPECT_EQ(engine.end(), diag::path_end::failed) << c.what;
        // No socket may be left open by a refused plan.
        EXPECT_EQ(f.net.open_count(), 0) << c.what;
    }
}

TEST(PathEngine, EngineOpenAtOnceDrawDifferentIdentifiersAndCloseTheirSockets)
{
    network net;
    net.local = kLocal;
    // Declared outside the inner blocks because the engines keep a reference to it, so it must
    // outlive them.
    const diag::probe_sys sys = net.sys();
    chain c;
    {
        // The engines are started but never driven, and no callback is given.
        diag::path_engine a(sys, plan_for(c, 1), nullptr, nullptr);
        diag::path_engine b(sys, plan_for(c, 1), nullptr, nullptr);
        ASSERT_EQ(a.start(), 0);
        ASSERT_EQ(b.start(), 0);
        // Both runs are open at the same time, and the identifier is what lets each one skip the
        // replies meant for the other.
        EXPECT_NE(a.identifier(), b.identifier());
        EXPECT_EQ(net.open_count(), 2);
    }
    // Nobody called stop(), so it is the destructors that closed the sockets.
    EXPECT_EQ(net.open_count(), 0);
    auto plan = plan_for(c, 1, 5, diag::probe_kind::udp);
    {
        diag::path_engine u(sys, plan, nullptr, nullptr);
        ASSERT_EQ(u.start(), 0);
        EXPECT_EQ(net.open_count(), 2); // the raw receiver and the sender
    }
    EXPECT_EQ(net.open_count(), 0);
}

} // namespace
