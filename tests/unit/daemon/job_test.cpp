// Job control: the recorded child is known to run only until it is reaped,
// only an unreaped child is ever signalled, and no zombie stays behind.
#include <gtest/gtest.h>

#include <vector>

#include "handover.h"
#include "job.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// True once the child has ended and can be collected. A process that shows
// as a zombie in /proc may not be collectable yet; only waitid says so. The
// child is left for the code under test to reap.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Waits (bounded) until the child can be collected.
bool wait_until_ended(pid_t pid)
{
    for (int i = 0; i < 10000 && !has_ended(pid); ++i)
        ::usleep(1000);
    return has_ended(pid);
}

// A job's child keeps none of the test's descriptors, so it is released by a
// signal: SIGUSR1, blocked in the whole test program, so that a release that
// comes before the child waits stays pending.
void wait_for_release()
{
    sigset_t release;
    sigemptyset(&release);
    sigaddset(&release, SIGUSR1);
    int signo = 0;
    while (::sigwait(&release, &signo) != 0) {
    }
}

// A child of the test itself blocks here until the test closes the pipe's write end.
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
    // The status file lives in a directory of the test's own, and log lines
    // go to the console only: nothing here reaches the host's status
    // directory or its system log.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(uloop_init(), 0);
        const char *base = std::getenv("TMPDIR");
        status_dir_ = std::string(base ? base : "/tmp") + "/job_test.XXXXXX";
        ASSERT_NE(::mkdtemp(status_dir_.data()), nullptr);
        status_file_ = status_dir_ + "/traceroute_status_file";
        diag::job_status_file = status_file_.c_str();
        saved_log_type_ = unlibdiagnosticsLogType;
        unlibdiagnosticsLogType = 2;
        sigset_t release;
        sigemptyset(&release);
        sigaddset(&release, SIGUSR1);
        ASSERT_EQ(::sigprocmask(SIG_BLOCK, &release, &saved_mask_), 0);
    }
    static void TearDownTestSuite()
    {
        ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        unlibdiagnosticsLogType = saved_log_type_;
        diag::job_status_file = DIAG_TRACERT_STATUS_FILE;
        ::rmdir(status_dir_.c_str());
    }
    void SetUp() override { diag::job_record_clear(); }
    void TearDown() override { diag::job_end(); }

    // The child waits until the test lets it go with release_child().
    pid_t start_blocked_child(const char *host, int inherited_fd = -1)
    {
        pid_t pid = diag::job_start(host, inherited_fd);
        if (pid == 0) {
            wait_for_release();
            ::_exit(0);
        }
        child_ = pid;
        last_child_ = pid;
        return pid;
    }

    // No process of that pid is left, not even a zombie: someone reaped it
    // (unlike is_reaped, this leaves the reaping to the loop).
    static bool gone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

    void release_child()
    {
        if (child_ > 0)
            ::kill(child_, SIGUSR1);
        child_ = 0;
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

    // The temporary file the child pid would write before its rename.
    static std::string temp_of(pid_t pid) { return status_file_ + ".tmp." + std::to_string(pid); }

    pid_t child_ = 0;
    static inline pid_t last_child_ = 0;
    static inline std::string status_dir_;
    static inline std::string status_file_;
    static inline uint16_t saved_log_type_ = 0;
    static inline sigset_t saved_mask_{};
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

TEST_F(JobTest, EndKillsARunningChildWithoutWaitingAndTheLoopReapsIt)
{
    pid_t pid = start_blocked_child("a");
    ASSERT_GT(pid, 0);
    std::string temp = temp_of(pid);
    std::FILE *left = std::fopen(temp.c_str(), "w");
    ASSERT_NE(left, nullptr);
    std::fclose(left);

    diag::job_end();
    EXPECT_FALSE(diag::job_child_running());
    // A rename the child had begun when the signal came lands after it,
    // with content written before it.
    std::FILE *late = std::fopen(status_file_.c_str(), "w");
    ASSERT_NE(late, nullptr);
    std::fputs("state:Complete numOfHops:1 Host:a timeout:5 response_time:1 \n", late);
    std::fclose(late);
    timespec before[2] = {{0, UTIME_OMIT}, {}};
    ::clock_gettime(CLOCK_REALTIME, &before[1]);
    before[1].tv_sec -= 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, status_file_.c_str(), before, 0), 0);

    run_loop_until([] { return gone(last_child_); });
    EXPECT_TRUE(gone(pid)) << "the loop never reaped the killed child";
    EXPECT_NE(::access(temp.c_str(), F_OK), 0) << "the killed child's temporary file is left";
    EXPECT_NE(::access(status_file_.c_str(), F_OK), 0) << "the canceled job's late result is left";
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
    // must leave such a process alone.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t bystander = ::fork();
    if (bystander == 0) {
        ::close(gate[1]);
        block_until_released(gate[0]);
        ::_exit(0);
    }
    ::close(gate[0]);
    ASSERT_GT(bystander, 0);
    diagreq.pid = bystander;
    diag::job_end();
    EXPECT_FALSE(has_ended(bystander));
    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(bystander, &status, 0), bystander);
    EXPECT_TRUE(WIFEXITED(status)) << "the bystander was signalled";
}

TEST_F(JobTest, AnEndedChildNotYetHandledByTheLoopIsCollectedWithoutASignal)
{
    pid_t pid = start_blocked_child("a");
    ASSERT_GT(pid, 0);
    release_child();
    ASSERT_TRUE(wait_until_ended(pid));

    diag::job_end();

    EXPECT_FALSE(diag::job_child_running());
    EXPECT_TRUE(is_reaped(pid));
}

TEST_F(JobTest, AResultWrittenAfterTheKillStaysWhenTheKilledChildIsReaped)
{
    pid_t pid = start_blocked_child("a");
    ASSERT_GT(pid, 0);
    diag::job_end();
    // The next job's result (for another host), written once it ran.
    std::FILE *newer = std::fopen(status_file_.c_str(), "w");
    ASSERT_NE(newer, nullptr);
    std::fputs("state:Complete numOfHops:1 Host:b timeout:5 response_time:1 \n", newer);
    std::fclose(newer);

    run_loop_until([] { return gone(last_child_); });
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(::access(status_file_.c_str(), F_OK), 0) << "the newer result was removed";
    ::unlink(status_file_.c_str());
}

TEST_F(JobTest, ANewJobReplacesTheRunningOneWithoutAZombie)
{
    pid_t first = start_blocked_child("a");
    ASSERT_GT(first, 0);
    pid_t second = start_blocked_child("b");
    ASSERT_GT(second, 0);

    last_child_ = first;
    run_loop_until([] { return gone(last_child_); });
    EXPECT_TRUE(gone(first));
    EXPECT_EQ(diagreq.pid, second);
    EXPECT_STREQ(diagreq.host, "b");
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

    // The child hands over, then waits for release_child() before it ends.
    pid_t start_child(const char *host, hands_over what, bool waits = false)
    {
        int result_fd = -1;
        pid_t pid = diag::job_start(host, -1, &result_fd);
        if (pid == 0) {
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
            long n = diag::handover_encode(r, bytes, sizeof bytes);
            if (what == hands_over::result)
                diag::handover_write(result_fd, r);
            else if (what == hands_over::truncated && n > 0)
                (void)!::write(result_fd, bytes, static_cast<size_t>(n - 1));
            else if (what == hands_over::garbage)
                (void)!::write(result_fd, "state:Complete \n", 16);
            if (waits)
                wait_for_release();
            ::_exit(0);
        }
        child_ = pid;
        last_child_ = pid;
        return pid;
    }

    // No process of that pid is left, not even a zombie: someone reaped it
    // (unlike is_reaped, this leaves the reaping to the loop).
    static bool gone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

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
    const char *long_host = "a234567890123456789012345678901234567890123456789012345678901234.test";
    ASSERT_GT(start_child(long_host, hands_over::result, true), 0);

    ASSERT_GT(start_child("c.test", hands_over::nothing, true), 0);
    // Reported during the replacement itself, with the whole argument text.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_STREQ(seen.host, long_host);
    EXPECT_STREQ(seen.report.state, "Canceled");
    EXPECT_EQ(seen.report.hop_count, 0);
}

TEST_F(JobOverTest, AChildKilledFromOutsideIsAnInternalError)
{
    pid_t pid = start_child("b.test", hands_over::nothing, true);
    ASSERT_GT(pid, 0);
    // What a trace killed before its rename leaves behind.
    std::string temp = temp_of(pid);
    std::FILE *left = std::fopen(temp.c_str(), "w");
    ASSERT_NE(left, nullptr);
    std::fclose(left);
    ::kill(pid, SIGKILL);
    run_loop_until(over);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_STREQ(seen.report.state, "Error_Internal");
    EXPECT_NE(::access(temp.c_str(), F_OK), 0) << temp << " left behind";
}

TEST_F(JobOverTest, AnEndedChildCollectedByTheNextRequestKeepsItsResult)
{
    pid_t pid = start_child("b.test", hands_over::result);
    ASSERT_GT(pid, 0);
    release_child();
    ASSERT_TRUE(wait_until_ended(pid));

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

// The child shares nothing with the daemon but its result pipe: neither the
// bus connection it is given nor the loop's descriptors. It names whatever
// else it holds in the first hop of its result.
TEST_F(JobOverTest, TheChildHoldsOnlyItsResultPipe)
{
    int bus[2];
    ASSERT_EQ(::pipe(bus), 0);
    int result_fd = -1;
    pid_t pid = diag::job_start("b.test", bus[0], &result_fd);
    if (pid == 0) {
        route_hop hop{};
        std::size_t used = 0;
        DIR *d = ::opendir("/proc/self/fd");
        while (dirent *e = d ? ::readdir(d) : nullptr) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] == '.' || fd <= 2 || fd == result_fd || fd == ::dirfd(d))
                continue;
            int n = std::snprintf(hop.hophost + used, sizeof hop.hophost - used, "%d ", fd);
            if (n > 0 && used + static_cast<std::size_t>(n) < sizeof hop.hophost)
                used += static_cast<std::size_t>(n);
        }
        if (d)
            ::closedir(d);
        else
            std::snprintf(hop.hophost, sizeof hop.hophost, "unlisted");
        traceroute_result r{};
        std::snprintf(r.state, sizeof r.state, "Complete");
        r.numOfHops = 1;
        r.pxRouteHops = &hop;
        diag::handover_write(result_fd, r);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    // The daemon's own end of the connection stays open.
    EXPECT_NE(::fcntl(bus[0], F_GETFD), -1);
    run_loop_until(over);
    ::close(bus[0]);
    ::close(bus[1]);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_STREQ(seen.report.state, "Complete");
    EXPECT_STREQ(seen.report.hops[0].hophost, "") << "descriptors the child kept";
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
    int result_fd = -1;
    pid_t pid = diag::job_start("b.test", -1, &result_fd);
    if (pid == 0) {
        route_hop hop{};
        hop.hophost_err_code = 11;
        diag::handover_write_hop(result_fd, 1, hop, {});
        wait_for_release();
        hop.hophost_err_code = 12;
        diag::handover_write_hop(result_fd, 2, hop, {});
        route_hop hops[2] = {};
        traceroute_result r{};
        std::snprintf(r.state, sizeof r.state, "Error_MaxHopCountExceeded");
        r.numOfHops = 2;
        r.pxRouteHops = hops;
        diag::handover_write_end(result_fd, r, {});
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    child_ = pid;
    run_loop_until([] { return !hops_seen.empty(); });
    EXPECT_EQ(hops_seen, std::vector<int>{0});
    EXPECT_EQ(seen.calls, 0);
    release_child();
    run_loop_until(over);
    EXPECT_EQ(hops_seen, (std::vector<int>{0, 1}));
    EXPECT_STREQ(seen.report.state, "Error_MaxHopCountExceeded");
    EXPECT_EQ(seen.report.hop_count, 2);
    EXPECT_FALSE(seen.report.status_file_written);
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
