// Job control: the recorded child is known to run only until it is reaped,
// only an unreaped child is ever signalled, and no zombie stays behind.
#include <gtest/gtest.h>

#include "job.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

char process_state(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::FILE *f = std::fopen(path, "r");
    if (!f)
        return '\0';
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *close = std::strrchr(buf, ')');
    return close && close[1] == ' ' ? close[2] : '\0';
}

bool is_reaped(pid_t pid)
{
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class JobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(uloop_init(), 0); }
    void SetUp() override { diag::job_record_clear(); }
    void TearDown() override
    {
        diag::job_end();
        if (release_ >= 0)
            ::close(release_);
    }

    // The child waits until the test lets it go by closing `release_`.
    pid_t start_blocked_child(const char *host, int inherited_fd = -1)
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_t pid = diag::job_start(host, inherited_fd);
        if (pid == 0) {
            ::close(fds[1]);
            char c;
            while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        release_ = fds[1];
        return pid;
    }

    void release_child()
    {
        ::close(release_);
        release_ = -1;
    }

    // Lets the loop handle what is pending (the child's end among it).
    static void run_loop_until(bool (*done)(), int max_ms = 5000)
    {
        for (int waited = 0; !done() && waited < max_ms; waited += 20)
            uloop_run_timeout(20);
    }

    int release_ = -1;
};

TEST_F(JobTest, StartRecordsTheChildAndItsHost)
{
    pid_t pid = start_blocked_child("198.51.100.6");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(diagreq.pid, pid);
    EXPECT_STREQ(diagreq.host, "198.51.100.6");
    EXPECT_TRUE(diag::job_child_running());
    EXPECT_TRUE(diag::job_is_recorded_for("198.51.100.6"));
    EXPECT_FALSE(diag::job_is_recorded_for("198.51.100.5"));
    EXPECT_FALSE(diag::job_is_recorded_for("198.51.100.6 "));
}

TEST_F(JobTest, HostThatDoesNotFitLeavesTheFieldEmptyAndNeverMatches)
{
    const char *host = "a234567890123456789012345678901234567890123456789012345678901234";
    ASSERT_EQ(std::strlen(host), 64u);
    ASSERT_GT(start_blocked_child(host), 0);
    EXPECT_STREQ(diagreq.host, "");
    EXPECT_FALSE(diag::job_is_recorded_for(host));
}

TEST_F(JobTest, EndKillsARunningChildAndReapsItAtOnce)
{
    pid_t pid = start_blocked_child("a");
    ASSERT_GT(pid, 0);

    diag::job_end();

    EXPECT_FALSE(diag::job_child_running());
    EXPECT_TRUE(is_reaped(pid));
    // The record keeps naming the last job.
    EXPECT_EQ(diagreq.pid, pid);
}

TEST_F(JobTest, TheLoopReapsAChildThatEndedAndEndThenSignalsNothing)
{
    pid_t pid = start_blocked_child("a");
    ASSERT_GT(pid, 0);
    release_child();

    run_loop_until([] { return !diag::job_child_running(); });

    EXPECT_FALSE(diag::job_child_running());
    EXPECT_TRUE(is_reaped(pid));
    EXPECT_EQ(diagreq.pid, pid);
    EXPECT_STREQ(diagreq.host, "a");

    // That number may belong to another process by now: ending the job
    // must leave it alone (and must not wait for it either).
    diag::job_end();
    EXPECT_FALSE(diag::job_child_running());
}

TEST_F(JobTest, AnEndedChildNotYetHandledByTheLoopIsCollectedWithoutASignal)
{
    pid_t pid = start_blocked_child("a");
    ASSERT_GT(pid, 0);
    release_child();
    for (int i = 0; i < 500 && process_state(pid) != 'Z'; ++i)
        ::usleep(10000);
    ASSERT_EQ(process_state(pid), 'Z');

    diag::job_end();

    EXPECT_FALSE(diag::job_child_running());
    EXPECT_TRUE(is_reaped(pid));
}

TEST_F(JobTest, ANewJobReplacesTheRunningOneWithoutAZombie)
{
    pid_t first = start_blocked_child("a");
    ASSERT_GT(first, 0);
    int first_release = release_;
    pid_t second = start_blocked_child("b");
    ASSERT_GT(second, 0);

    EXPECT_TRUE(is_reaped(first));
    EXPECT_EQ(diagreq.pid, second);
    EXPECT_STREQ(diagreq.host, "b");
    ::close(first_release);
}

TEST_F(JobTest, TheChildClosesTheInheritedDescriptorFirst)
{
    int bus[2];
    ASSERT_EQ(::pipe(bus), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);

    pid_t pid = diag::job_start("a", bus[0]);
    if (pid == 0) {
        char closed = ::fcntl(bus[0], F_GETFD) == -1 && errno == EBADF ? 'y' : 'n';
        ssize_t ignored = ::write(report[1], &closed, 1);
        (void)ignored;
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(report[1]);
    char closed = '?';
    ASSERT_EQ(::read(report[0], &closed, 1), 1);
    EXPECT_EQ(closed, 'y');
    // The daemon's own end of it stays open.
    EXPECT_NE(::fcntl(bus[0], F_GETFD), -1);
    ::close(report[0]);
    ::close(bus[0]);
    ::close(bus[1]);
}

TEST_F(JobTest, ClearForgetsTheRecord)
{
    diagreq.pid = 99;
    std::snprintf(diagreq.host, sizeof diagreq.host, "x");
    diag::job_record_clear();
    EXPECT_EQ(diagreq.pid, 0);
    EXPECT_STREQ(diagreq.host, "");
    EXPECT_FALSE(diag::job_is_recorded_for(""));
}

} // namespace
