// The probe engine on the daemon's loop: answers wake it through the
// socket, deadlines and pauses through a timer, and the loop serves other
// sources meanwhile. The raw socket is one end of a datagram socket pair;
// the test plays the network on the other end.
#include <gtest/gtest.h>

#include "probe_loop.h"

#include "diag/probe_engine.h"

#include "../lib/fake_network.h"

#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct pair_network {
    // Both ends stay -1 until do_socket has made the pair; do_close relies on that to tell whether
    // there is a far end to close.
    int ours = -1;
    int theirs = -1;
    std::vector<int> answered_sequences; // probes the network answers at once
    int sends = 0;
    sockaddr_storage target = fake::address("203.0.113.9");
    sockaddr_storage local = fake::address("198.51.100.1");

    // The table holds plain functions, so each gets the object back through the self pointer given
    // in sys().
    static pair_network &of(void *self) { return *static_cast<pair_network *>(self); }

    static int do_socket(void *self, int, int, int)
    {
        auto &n = of(self);
        int fds[2];
        // Datagrams keep their bounds, so one reply sent is one reply read, as on a raw socket.
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
            return -1;
        n.ours = fds[0];
        n.theirs = fds[1];
        return n.ours;
    }
    static int do_setsockopt(void *, int, int, int, const void *, socklen_t) { return 0; }
    static int do_connect(void *, int, const sockaddr *, socklen_t)
    {
        // No route can be looked up here, which is why the plan of the first test turns
        // find_source off.
        errno = ENETUNREACH;
        return -1;
    }
    static int do_getsockname(void *, int, sockaddr_storage *) { return -1; }
    static long do_sendto(void *self, int, const void *data, std::size_t size, const sockaddr *, socklen_t)
    {
        auto &n = of(self);
        ++n.sends;
        const auto *bytes = static_cast<const unsigned char *>(data);
        // In an ICMP echo header the identifier is in bytes 4 and 5 and the sequence in bytes 6
        // and 7, high byte first: 0x00 0x07 reads as 7.
        std::uint16_t identifier = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
        std::uint16_t sequence = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
        // The reply is written before the send returns, so it already waits in the socket when the
        // loop next polls. A sequence not in the list is sent all the same and gets silence.
        for (int s : n.answered_sequences)
            if (s == sequence) {
                auto reply = fake::echo_reply(n.target, n.local, identifier, sequence);
                (void)!::send(n.theirs, reply.data(), reply.size(), 0);
            }
        return static_cast<long>(size);
    }
    // A socket pair stamps nothing: the engine takes the read's time.
    static long do_recvfrom(void *self, int fd, void *room, std::size_t size, sockaddr_storage *from,
                            std::int64_t *arrived_us)
    {
        *arrived_us = -1;
        // Must not block: with nothing to read it fails at once, and the loop goes on to its other
        // sources.
        long got = ::recv(fd, room, size, MSG_DONTWAIT);
        if (got >= 0)
            *from = of(self).target;
        return got;
    }
    static int do_close(void *self, int fd)
    {
        auto &n = of(self);
        // The far end goes with ours, and the -1 keeps it from being closed twice.
        if (fd == n.ours && n.theirs >= 0) {
            ::close(n.theirs);
            n.theirs = -1;
        }
        return ::close(fd);
    }
    static std::int64_t do_now(void *)
    {
        // Real monotonic time in microseconds, so the waits and pauses of a plan really pass while
        // the test runs.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }
    static int do_wait(void *, int, int) { return -1; } // the loop never waits through the table

    diag::probe_sys sys()
    {
        // Filled by position, so the order must match the fields of probe_sys. The table keeps
        // this pointer, so the network must outlive the engine and stay where it is.
        return {this, do_socket, do_setsockopt, do_connect, do_getsockname, do_sendto,
                do_recvfrom, do_close, do_now, do_wait};
    }
};

struct run_record {
    std::vector<diag::probe_event> events;
    int ended = 0;
    static diag::probe_next on_report(void *self, const diag::probe_report &r)
    {
        static_cast<run_record *>(self)->events.push_back(r.event);
        return diag::probe_next::go_on;
    }
    static void on_ended(void *self)
    {
        ++static_cast<run_record *>(self)->ended;
        // Lets uloop_run_timeout return as soon as the run is over instead of at its limit.
        uloop_end();
    }
};

// A timer elsewhere on the loop, counting how often it ran meanwhile.
struct ticker {
    // Must stay the first member: fire() turns the timer's address back into the ticker's.
    uloop_timeout t{};
    int ticks = 0;
    static void fire(uloop_timeout *t)
    {
        auto *self = reinterpret_cast<ticker *>(t);
        ++self->ticks;
        // A uloop timer fires once, so it is set again for each tick.
        uloop_timeout_set(t, 5);
    }
    ticker()
    {
        t.cb = fire;
        uloop_timeout_set(&t, 5);
    }
    // Without this the loop would keep a pointer to a timer that is gone.
    ~ticker() { uloop_timeout_cancel(&t); }
};

class ProbeLoop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override { uloop_done(); }
};

TEST_F(ProbeLoop, AnswersWakeTheRunAndDeadlinesEndSilentProbesWhileTheLoopServesOthers)
{
    pair_network net;
    // Sequences start at 1, so the third probe is the one left without an answer.
    net.answered_sequences = {1, 2, 4};
    diag::probe_sys sys = net.sys();
    diag::probe_plan plan;
    plan.kind = diag::probe_kind::echo;
    plan.destination = net.target;
    plan.count = 4;
    plan.identifier = 7;
    plan.wait_us = 100'000;
    plan.pause_us = 20'000;
    plan.find_source = false;
    run_record rec;
    diag::probe_engine engine(sys, plan, run_record::on_report, nullptr, &rec);
    ASSERT_EQ(engine.start(), 0);
    ticker other;
    {
        // The inner block ends the loop object before the engine it points to and before the
        // checks.
        diag::probe_loop loop(&engine, run_record::on_ended, &rec);
        loop.start();
        // The 10 seconds are a limit for a run that hangs; a good one takes about 160 ms, three
        // pauses of 20 and one wait of 100.
        uloop_run_timeout(10'000);
    }
    EXPECT_EQ(rec.ended, 1);
    EXPECT_EQ(engine.end(), diag::probe_end::finished);
    using E = diag::probe_event;
    EXPECT_EQ(rec.events, (std::vector<E>{E::sent, E::answered, E::sent, E::answered, E::sent, E::timed_out,
                                          E::sent, E::answered}));
    EXPECT_EQ(net.sends, 4);
    // Three pauses and a deadline went by; the other timer ran all along.
    EXPECT_GT(other.ticks, 5);
}

TEST_F(ProbeLoop, ARunThatEndsAtOnceIsReportedFromStart)
{
    pair_network net;
    diag::probe_sys sys = net.sys();
    diag::probe_plan plan;
    plan.destination = net.target;
    // With no probes to send, the run is over before uloop runs at all, so on_ended has to be
    // called from within start().
    plan.count = 0;
    run_record rec;
    diag::probe_engine engine(sys, plan, run_record::on_report, nullptr, &rec);
    ASSERT_EQ(engine.start(), 0);
    diag::probe_loop loop(&engine, run_record::on_ended, &rec);
    loop.start();
    EXPECT_EQ(rec.ended, 1);
    EXPECT_TRUE(rec.events.empty());
}

} // namespace
