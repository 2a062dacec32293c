// The bounded wait for a probe's answer, over a datagram socket pair standing
// in for the raw socket.
#include "diag/echo.h"
#include "diag/unique.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Runs the wait against a local datagram socket pair: tests send on network_ what the probe should
// see, and the code under test receives on ours_. Datagrams keep their boundaries and order, so a
// queue of strangers followed by the real answer is repeatable. Deadlines are absolute times on
// the echo_monotonic_ms() clock. The Termination tests add a signal, whose handler sets a flag
// that the stop predicate reads. That flag is global, so SetUp resets it before each test.
constexpr std::uint16_t kId = 0x1111;

in_addr addr(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

bytes reply_from(const char *src, std::uint16_t id, std::uint16_t seq)
{
    // A 20-byte header and an 8-byte echo message. Byte 20, the ICMP type, stays 0, which is an
    // echo reply.
    bytes d(28, 0);
    d[0] = 0x45;
    d[9] = 1;
    auto s = addr(src), t = addr("198.51.100.1");
    std::memcpy(&d[12], &s, 4);
    std::memcpy(&d[16], &t, 4);
    d[24] = static_cast<unsigned char>(id >> 8);
    d[25] = static_cast<unsigned char>(id);
    d[26] = static_cast<unsigned char>(seq >> 8);
    d[27] = static_cast<unsigned char>(seq);
    return d;
}

class EchoWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        ours_.reset(fds[0]);
        network_.reset(fds[1]);
    }
    // A failed assertion here leaves only this helper; the test that called it runs on.
    void deliver(const bytes &d) { ASSERT_EQ(send(network_.get(), d.data(), d.size(), 0), (ssize_t)d.size()); }

    diag::echo_probe probe_{addr("198.51.100.6"), kId, 2, 0};
    // Room for payload 0 is 60 + 8 + 60 + 8 = 136 bytes, the least that wait_for_echo4 accepts for
    // this probe.
    bytes room_ = bytes(diag::echo4_receive_room(0));
    diag::unique_fd ours_, network_;
};

TEST_F(EchoWait, SkipsWhatIsNotOursAndTakesTheAnswer)
{
    deliver(reply_from("198.51.100.6", kId, 1));       // the previous probe's late reply
    deliver(reply_from("203.0.113.9", kId, 2));        // another host
    deliver(reply_from("198.51.100.6", kId + 1, 2));   // another process
    deliver(bytes{0x45});                              // truncated
    deliver(reply_from("198.51.100.6", kId, 2));
    diag::echo_answer answer;
    ASSERT_EQ(diag::wait_for_echo4(ours_.get(), probe_, diag::echo_monotonic_ms() + 3000, room_, answer),
              diag::echo_wait::answered);
    EXPECT_EQ(answer.verdict, diag::echo_verdict::reply);
    EXPECT_EQ(answer.source.s_addr, addr("198.51.100.6").s_addr);
}

TEST_F(EchoWait, OnlyOthersTrafficIsNothingInTime)
{
    deliver(reply_from("198.51.100.6", kId + 1, 2));
    deliver(reply_from("198.51.100.6", kId, 3));
    diag::echo_answer answer;
    // Cleared so that the EAGAIN checked below can only come from the wait.
    errno = 0;
    EXPECT_EQ(diag::wait_for_echo4(ours_.get(), probe_, diag::echo_monotonic_ms() + 200, room_, answer),
              diag::echo_wait::timed_out);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(EchoWait, AnswerArrivingWhileWaitingIsTaken)
{
    std::thread late([this] {
        usleep(100000);
        // This stranger arrives during the wait, which must skip it and go on waiting for the next
        // datagram.
        deliver(reply_from("198.51.100.6", kId + 7, 2));
        usleep(50000);
        deliver(reply_from("198.51.100.6", kId, 2));
    });
    diag::echo_answer answer;
    auto waited = diag::wait_for_echo4(ours_.get(), probe_, diag::echo_monotonic_ms() + 3000, room_, answer);
    // Join before any check: destroying a thread that is still joinable ends the whole program.
    late.join();
    EXPECT_EQ(waited, diag::echo_wait::answered);
}

void nothing(int) {}

TEST_F(EchoWait, InterruptedWaitResumes)
{
    struct sigaction action{};
    action.sa_handler = nothing; // no SA_RESTART: poll returns EINTR
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // Taken in the waiting thread, because inside the lambda pthread_self() would name the helper.
    // pthread_kill then interrupts just this thread.
    pthread_t waiter = pthread_self();
    std::thread interrupter([this, waiter] {
        usleep(50000);
        pthread_kill(waiter, SIGUSR1);
        usleep(50000);
        deliver(reply_from("198.51.100.6", kId, 2));
    });
    diag::echo_answer answer;
    auto waited = diag::wait_for_echo4(ours_.get(), probe_, diag::echo_monotonic_ms() + 3000, room_, answer);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(waited, diag::echo_wait::answered);
}

// A termination pending while the caller holds the loop: the signal only
// interrupts the wait, and the stop predicate is what ends it.
volatile sig_atomic_t terminating = 0;
// Records that the predicate has answered true. The pause test needs it because it gets no result
// from echo_pause_us to check.
bool stop_said_so = false;
void note_termination(int) { terminating = 1; }
bool stop_when_terminating()
{
    if (terminating)
        stop_said_so = true;
    return terminating != 0;
}

class Termination : public EchoWait {
protected:
    void SetUp() override
    {
        EchoWait::SetUp();
        terminating = 0;
        stop_said_so = false;
        struct sigaction action{};
        action.sa_handler = note_termination;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
        waiter_ = pthread_self();
    }
    void TearDown() override
    {
        // The join has to precede the restore: a signal sent after SIGUSR1 is back at its default
        // action would kill the process.
        if (signaller_.joinable())
            signaller_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }
    void signal_soon()
    {
        signaller_ = std::thread([this] {
            usleep(50000);
            pthread_kill(waiter_, SIGUSR1);
        });
    }

    struct sigaction previous_{};
    pthread_t waiter_{};
    std::thread signaller_;
};

TEST_F(Termination, EndsTheWaitBeforeItsDeadline)
{
    deliver(reply_from("198.51.100.6", kId + 1, 2)); // others' traffic goes on being skipped
    signal_soon();
    diag::echo_answer answer;
    EXPECT_EQ(diag::wait_for_echo4(ours_.get(), probe_, diag::echo_monotonic_ms() + 30000, room_, answer,
                                   stop_when_terminating),
              diag::echo_wait::stopped);
    EXPECT_EQ(terminating, 1);
}

TEST_F(Termination, AlreadyPendingEndsTheWaitWithoutReceiving)
{
    // No signal is sent here, so nothing interrupts the wait. The predicate must be asked before
    // the first receive for the queued answer to stay put.
    terminating = 1;
    deliver(reply_from("198.51.100.6", kId, 2));
    diag::echo_answer answer;
    EXPECT_EQ(diag::wait_for_echo4(ours_.get(), probe_, diag::echo_monotonic_ms() + 3000, room_, answer,
                                   stop_when_terminating),
              diag::echo_wait::stopped);
    // The answer is still queued: nothing was taken from the socket.
    EXPECT_EQ(diag::receive_before(ours_.get(), diag::echo_monotonic_ms() + 1000, room_, nullptr), 28);
}

// An hour's pause: only the stop predicate can end it within the test's
// time-out.
TEST_F(Termination, EndsALongPause)
{
    signal_soon();
    // The pause is in microseconds: 3600 * 1000000 = 3.6e9 still fits an unsigned long of 32 bits,
    // whose limit is about 4.29e9.
    diag::echo_pause_us(3600ul * 1000000ul, stop_when_terminating);
    EXPECT_TRUE(stop_said_so);
}

int stop_calls = 0;
bool count_stop_calls()
{
    // Counts the questions and never asks to stop, so a pause of zero must return without a single
    // call.
    ++stop_calls;
    return false;
}

TEST(EchoPause, ZeroAsksNothingAndWaitsForNothing)
{
    stop_calls = 0;
    diag::echo_pause_us(0, count_stop_calls);
    EXPECT_EQ(stop_calls, 0);
}

TEST_F(EchoWait, RoomTooSmallForTheAnswerIsRefused)
{
    deliver(reply_from("198.51.100.6", kId, 2));
    diag::echo_answer answer;
    // One byte short, 135 instead of 136. The queued reply of 28 bytes would fit, but the room is
    // judged by the largest possible answer.
    auto small = std::span(room_).first(diag::echo4_receive_room(0) - 1);
    EXPECT_EQ(diag::wait_for_echo4(ours_.get(), probe_, diag::echo_monotonic_ms() + 100, small, answer),
              diag::echo_wait::failed);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(EchoWait, SocketErrorIsAFailureWithItsErrno)
{
    diag::echo_answer answer;
    // Duplicating and then closing gives a number that is no longer open, while ours_ stays valid
    // for the fixture.
    diag::unique_fd closed(dup(ours_.get()));
    int number = closed.get();
    closed.reset();
    EXPECT_EQ(diag::wait_for_echo4(number, probe_, diag::echo_monotonic_ms() + 100, room_, answer),
              diag::echo_wait::failed);
    // EAGAIN is what a time-out reports, so a real socket error must leave something else.
    EXPECT_NE(errno, EAGAIN);
}

TEST_F(EchoWait, ReceiveBeforeCutsToTheRoomAndStopsAtTheDeadline)
{
    // Of the 300 bytes 100 are returned. A datagram socket drops the rest, so the next call finds
    // an empty queue.
    deliver(bytes(300, 7));
    std::array<unsigned char, 100> small;
    sockaddr_storage from{};
    EXPECT_EQ(diag::receive_before(ours_.get(), diag::echo_monotonic_ms() + 1000, small, &from), 100);
    errno = 0;
    // A deadline already in the past gives the time-out result, -1 with EAGAIN.
    EXPECT_EQ(diag::receive_before(ours_.get(), diag::echo_monotonic_ms() - 1, small, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
}

} // namespace
