// Job control: the recorded child is known to run only until it is reaped,
// only an unreaped child is ever signalled, and no zombie stays behind.
#include <gtest/gtest.h>

#include <vector>

#include "handover.h"
#include "job.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns the state letter from the process's stat file, or a zero byte if it cannot be read, as
// after the process was reaped. 'Z' is a child that ended but was not yet waited for. The command
// name stands in parentheses and may itself contain one, so the search starts from the last: "12
// (a) b) Z 1" gives 'Z'.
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

// A child blocks here until the test closes the pipe's write end.
void block_until_released(int gate)
{
    // Nothing is ever written to the gate; the read returns 0 once the last write end is closed.
    // The child must therefore close its own copy of that end first, or it would wait for itself.
    // A signal merely restarts the read.
    char c;
    while (::read(gate, &c, 1) < 0 && errno == EINTR) {
    }
}

// waitpid fails with ECHILD once the child has been collected. If it had ended but was still
// uncollected, this call would collect it and return false, so it is suited to a final check and
// not to polling.
bool is_reaped(pid_t pid)
{
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class JobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(uloop_init(), 0); }
    void SetUp() override { diag::job_record_clear(); }
    // The job is ended before the gate is closed, so a child still blocked is killed and collected
    // here and does not reach the next test.
    void TearDown() override
    {
        diag::job_end();
        if (release_ >= 0)
            ::close(release_);
    }

    // The child waits until the test lets it go by closing `release_`.
    pid_t start_blocked_child(const char *host, int inherited_fd = -1)
    {
        // The pipe has to exist before the job starts, so that parent and child share it.
        // job_start returns in both processes, with 0 in the child, which must leave through
        // _exit: returning would run the rest of the test a second time.
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_t pid = diag::job_start(host, inherited_fd);
        if (pid == 0) {
            ::close(fds[1]);
            block_until_released(fds[0]);
            ::_exit(0);
        }
        ::close(fds[0]);
        // Overwrites the gate of an earlier child. A test that starts two has to save the first
        // one itself.
        release_ = fds[1];
        return pid;
    }

    void release_child()
    {
        ::close(release_);
        // Marks the gate as closed, so that TearDown does not close the number again after it may
        // have been reused.
        release_ = -1;
    }

    // Lets the loop handle what is pending (the child's end among it).
    static void run_loop_until(bool (*done)(), int max_ms = 5000)
    {
        // Runs the loop in slices of 20 ms and looks at the condition between them, up to 250
        // times with the default limit. Running out of time is not reported here, so the caller
        // has to check the condition afterwards.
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
    // The whole text has to match; a trailing blank makes it another host.
    EXPECT_FALSE(diag::job_is_recorded_for("198.51.100.6 "));
}

TEST_F(JobTest, HostThatDoesNotFitLeavesTheFieldEmptyAndNeverMatches)
{
    const char *host = "a234567890123456789012345678901234567890123456789012345678901234";
    // 64 characters need 65 bytes with the NUL, which the record's field does not have. It is left
    // empty rather than cut, since a cut name could match a different host with the same
    // beginning.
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
    // The loop has not run since the kill, so job_end itself must have waited for the child.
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
    // Waits up to 500 * 10 ms for the child to end, without running the loop, which would collect
    // it. That leaves the state this test needs: ended, but still recorded as running.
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
    // The first child's gate is kept open until the end of the test, so that child cannot have
    // finished by itself; it must have been stopped by the second start.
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
        // Asking for the descriptor's flags fails with EBADF when it is closed. The answer goes
        // back through a second pipe, because a failed expectation in the child would not reach
        // the parent's test result.
        char closed = ::fcntl(bus[0], F_GETFD) == -1 && errno == EBADF ? 'y' : 'n';
        ssize_t ignored = ::write(report[1], &closed, 1);
        (void)ignored;
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(report[1]);
    // The parent has closed its own write end, so if the child died without answering, the read
    // would return 0 and fail the check instead of hanging.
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
    // Fills the record by hand, without a child, to show that clearing works on the record alone.
    // Afterwards an empty host must not match the empty field.
    diagreq.pid = 99;
    std::snprintf(diagreq.host, sizeof diagreq.host, "x");
    diag::job_record_clear();
    EXPECT_EQ(diagreq.pid, 0);
    EXPECT_STREQ(diagreq.host, "");
    EXPECT_FALSE(diag::job_is_recorded_for(""));
}

} // namespace

// ---- The end of a job as the daemon reports it ---------------------------

namespace {

// What the callback was given, and how often. The host field is wider than the one in the job
// record, so that a host which does not fit there can still be compared in full.
struct over_seen {
    int calls = 0;
    char host[128] = {};
    diag::tracert_report report{};
};
over_seen seen;

// Copies the host and the report, because the tests look at them after the callback has returned.
void record_over(const char *host, const diag::tracert_report &report)
{
    ++seen.calls;
    std::snprintf(seen.host, sizeof seen.host, "%s", host);
    seen.report = report;
}

// What a child writes to its result pipe before it ends.
enum class hands_over { result, garbage, truncated, nothing };

class JobOverTest : public JobTest {
protected:
    void SetUp() override
    {
        JobTest::SetUp();
        seen = {};
        diag::job_on_over(record_over);
    }
    // The callback stays set while the base class ends the job, so a child still running is
    // reported into `seen` and not to a null function. The next SetUp clears `seen`, so such a
    // late report does not count there.
    void TearDown() override
    {
        JobTest::TearDown();
        diag::job_on_over(nullptr);
    }

    // The child hands over, then waits for release_ (closed) before it ends.
    pid_t start_child(const char *host, hands_over what, bool wait_for_release = false)
    {
        int gate[2];
        EXPECT_EQ(::pipe(gate), 0);
        // job_start stores the result pipe's descriptor here; the child writes its result through
        // it.
        int result_fd = -1;
        pid_t pid = diag::job_start(host, -1, &result_fd);
        if (pid == 0) {
            ::close(gate[1]);
            route_hop hops[2] = {};
            std::snprintf(hops[0].hophost, sizeof hops[0].hophost, "r1.test");
            std::snprintf(hops[1].hophost, sizeof hops[1].hophost, "b.test");
            hops[1].hophost_err_code = 3;
            traceroute_result r{};
            std::snprintf(r.state, sizeof r.state, "Complete");
            r.response_time = 9;
            r.numOfHops = 2;
            r.pxRouteHops = hops;
            unsigned char bytes[diag::kHandoverMaxBytes];
            // Encoded in full even when it is not sent, because the truncated case needs the
            // length: it writes n - 1 bytes, so just the last byte of the end record is missing.
            long n = diag::handover_encode(r, bytes, sizeof bytes);
            if (what == hands_over::result)
                diag::handover_write(result_fd, r);
            else if (what == hands_over::truncated && n > 0)
                (void)!::write(result_fd, bytes, static_cast<size_t>(n - 1));
            else if (what == hands_over::garbage)
                (void)!::write(result_fd, "state:Complete \n", 16);
            if (wait_for_release)
                block_until_released(gate[0]);
            ::_exit(0);
        }
        ::close(gate[0]);
        release_ = gate[1];
        return pid;
    }

    static bool over() { return seen.calls > 0; }
};

TEST_F(JobOverTest, TheLoopReportsWhatTheChildHandedOver)
{
    struct {
        hands_over what;
        const char *state;
        int hops;
    } cases[] = {
        {hands_over::result, "Complete", 2},
        {hands_over::garbage, "Error_Internal", 0},
        {hands_over::truncated, "Error_Internal", 0},
        {hands_over::nothing, "Error_Internal", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        // Cleared before each start, since the wait below ends as soon as a call is counted and an
        // old one would end it at once.
        seen = {};
        ASSERT_GT(start_child("b.test", c.what), 0);
        release_child();
        run_loop_until(over);
        ASSERT_EQ(seen.calls, 1);
        EXPECT_STREQ(seen.host, "b.test");
        EXPECT_STREQ(seen.report.state, c.state);
        EXPECT_EQ(seen.report.hop_count, c.hops);
    }
    EXPECT_STREQ(seen.report.state, "Error_Internal");
    seen = {};
    ASSERT_GT(start_child("b.test", hands_over::result), 0);
    release_child();
    run_loop_until(over);
    EXPECT_STREQ(seen.report.hops[1].hophost, "b.test");
    EXPECT_EQ(seen.report.hops[1].hophost_err_code, 3);
    EXPECT_EQ(seen.report.response_time, 9);
}

TEST_F(JobOverTest, AReplacedJobIsCanceledWithItsOwnHostBeforeTheNextStarts)
{
    // 69 characters, too long for the job record's host field, which stays empty. The report must
    // therefore take the host from a copy of its own.
    const char *long_host = "a234567890123456789012345678901234567890123456789012345678901234.test";
    ASSERT_GT(start_child(long_host, hands_over::result, true), 0);
    int first_release = release_;
    // The second start would overwrite the gate, so it is saved and taken out of the fixture's
    // care. It stays open, which keeps the first child running until it is replaced.
    release_ = -1;

    ASSERT_GT(start_child("c.test", hands_over::nothing, true), 0);
    // Reported during the replacement itself, with the whole argument text.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_STREQ(seen.host, long_host);
    EXPECT_STREQ(seen.report.state, "Canceled");
    // Whatever the first child had already put into the pipe is dropped: a canceled job reports no
    // hops.
    EXPECT_EQ(seen.report.hop_count, 0);
    ::close(first_release);
}

TEST_F(JobOverTest, AChildKilledFromOutsideIsAnInternalError)
{
    pid_t pid = start_child("b.test", hands_over::nothing, true);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    run_loop_until(over);
    ASSERT_EQ(seen.calls, 1);
    // The child ended without an end record and the daemon had not stopped it, so this is an error
    // and not "Canceled".
    EXPECT_STREQ(seen.report.state, "Error_Internal");
}

TEST_F(JobOverTest, AnEndedChildCollectedByTheNextRequestKeepsItsResult)
{
    pid_t pid = start_child("b.test", hands_over::result);
    ASSERT_GT(pid, 0);
    release_child();
    for (int i = 0; i < 500 && process_state(pid) != 'Z'; ++i)
        ::usleep(10000);
    ASSERT_EQ(process_state(pid), 'Z');

    // The child had ended by itself before this call, so its result is read and kept; being
    // collected here does not turn it into a canceled job.
    diag::job_end();

    ASSERT_EQ(seen.calls, 1);
    EXPECT_STREQ(seen.report.state, "Complete");
    EXPECT_EQ(seen.report.hop_count, 2);
    // Once only.
    run_loop_until([] { return false; }, 100);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(JobOverTest, TheLoopDoesNotWaitForAChildThatRuns)
{
    ASSERT_GT(start_child("b.test", hands_over::result, true), 0);
    // The result is in the pipe but the child has not ended: no report yet,
    // and the loop returns on its own time limit.
    run_loop_until([] { return false; }, 200);
    EXPECT_EQ(seen.calls, 0);
    release_child();
    run_loop_until(over);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_STREQ(seen.report.state, "Complete");
}

// Indexes of the reported hops, counted from 0, while the handover numbers hops from 1.
std::vector<int> hops_seen;
void record_hop(const char *, const diag::tracert_report &report, int index)
{
    hops_seen.push_back(index);
    // Matches the child's writes below: hop 1 is index 0 with code 11, hop 2 is index 1 with code
    // 12.
    EXPECT_EQ(report.hops[index].hophost_err_code, 11 + index);
    // A hop always comes before its job's end.
    EXPECT_EQ(seen.calls, 0);
}

// A hop is reported as soon as it is in the pipe, while the child still runs.
TEST_F(JobOverTest, EachHopIsReportedAsItArrivesAndBeforeTheEnd)
{
    hops_seen.clear();
    diag::job_on_hop(record_hop);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    int result_fd = -1;
    pid_t pid = diag::job_start("b.test", -1, &result_fd);
    if (pid == 0) {
        ::close(gate[1]);
        route_hop hop{};
        hop.hophost_err_code = 11;
        diag::handover_write_hop(result_fd, 1, hop, {});
        // Holds the child between its two hops, so the first one can be reported only while the
        // child is still running.
        block_until_released(gate[0]);
        hop.hophost_err_code = 12;
        diag::handover_write_hop(result_fd, 2, hop, {});
        // The end record takes the state and the count from this result. The count has to fit the
        // two hops already sent; their contents came with their own records.
        route_hop hops[2] = {};
        traceroute_result r{};
        std::snprintf(r.state, sizeof r.state, "Error_MaxHopCountExceeded");
        r.numOfHops = 2;
        r.pxRouteHops = hops;
        diag::handover_write_end(result_fd, r, {});
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(gate[0]);
    release_ = gate[1];
    run_loop_until([] { return !hops_seen.empty(); });
    // Exactly one hop at this point: the second is not written until the gate opens.
    EXPECT_EQ(hops_seen, std::vector<int>{0});
    EXPECT_EQ(seen.calls, 0);
    release_child();
    run_loop_until(over);
    EXPECT_EQ(hops_seen, (std::vector<int>{0, 1}));
    EXPECT_STREQ(seen.report.state, "Error_MaxHopCountExceeded");
    EXPECT_EQ(seen.report.hop_count, 2);
    EXPECT_FALSE(seen.report.status_file_written);
    // TearDown resets the callback for the job's end but not this one, so it is removed here.
    diag::job_on_hop(nullptr);
}

TEST_F(JobOverTest, TheResultPipeIsNotLeftOpen)
{
    // Counts the descriptors below 1024 that are open in this process, adding 1 for each whose
    // flags can be read.
    auto open_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            n += ::fcntl(fd, F_GETFD) != -1;
        return n;
    };
    // Taken before the pipes exist. The gate's two ends are closed by the helper and by
    // release_child, so a higher count at the end would point to the result pipe.
    int before = open_fds();
    ASSERT_GT(start_child("b.test", hands_over::result), 0);
    release_child();
    run_loop_until(over);
    EXPECT_EQ(open_fds(), before);
}

} // namespace
