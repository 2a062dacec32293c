#include "job.h"

#include "results.h"
#include "status_file.h"

#include "diag/unique.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

diag_job_record diagreq;

namespace diag {

const char *job_status_file = DIAG_TRACERT_STATUS_FILE;

namespace {

// The read end of the child's result pipe, read by the loop as data arrives
// so the child never waits on a full pipe.
struct result_channel {
    struct uloop_fd reader;
    bool open;
    unsigned char bytes[kHandoverMaxBytes];
    std::size_t used;
    bool overflow;
    handover_reader records; // what has been taken of bytes so far
};

// The one trace job: its child, the pipe it hands its result on, and what
// is still to be reported of it.
struct trace_job {
    // The loop reaps the child and tells us here; only while this watch is
    // armed is the recorded pid known to name our own unreaped child.
    struct uloop_process child_watch;
    bool child_unreaped = false;
    result_channel channel;
    // The job whose end is still to be reported, and its argument text (the
    // record's field may have been too small for it) and wait.
    bool pending = false;
    unique_malloc<char[]> host;
    int32_t timeout_s = 0;
    job_over_fn over_handler = nullptr;
    job_hop_fn hop_handler = nullptr;
};
trace_job job;
auto &channel = job.channel;
auto &child_watch = job.child_watch;

// A killed child on its way out: the loop reaps it. Until then it may still
// finish a rename it had begun, so its leftovers are cleared at the reap.
struct killed_child {
    uloop_process watch; // first: the loop hands this back
    timespec killed_at;  // the kernel's coarse wall clock, as file times are
    char host[256]; // the job's host (its argument is at most 255 characters)
};

void close_channel()
{
    if (!channel.open)
        return;
    uloop_fd_delete(&channel.reader);
    ::close(channel.reader.fd);
    channel.open = false;
}

// Reads what the pipe holds without ever waiting. True once nothing more can
// come (end of file, or a read error).
bool drain_channel()
{
    if (!channel.open)
        return true;
    for (;;) {
        unsigned char spill[512];
        unsigned char *to = spill;
        std::size_t room = sizeof spill;
        if (channel.used < sizeof channel.bytes) {
            to = channel.bytes + channel.used;
            room = sizeof channel.bytes - channel.used;
        }
        ssize_t n = ::read(channel.reader.fd, to, room);
        if (n > 0) {
            if (to == spill)
                channel.overflow = true;
            else
                channel.used += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// Each hop that has arrived whole goes out at once.
void take_records()
{
    if (channel.overflow)
        return;
    int before = channel.records.hops;
    int taken = handover_take(&channel.records, channel.bytes, channel.used);
    for (int i = before; i < before + taken; ++i)
        if (job.hop_handler && job.pending)
            job.hop_handler(job.host ? job.host.get() : "", channel.records.report, i);
}

void on_channel_readable(struct uloop_fd *, unsigned int)
{
    bool over = drain_channel();
    take_records();
    if (over)
        close_channel();
}

// The child is reaped: whatever it wrote before it ended is in the pipe by
// now, so one more read without waiting takes the rest.
void report_job_over(bool canceled)
{
    drain_channel();
    if (!canceled)
        take_records();
    close_channel();
    if (!job.pending)
        return;
    job.pending = false;

    tracert_report report;
    if (canceled)
        tracert_report_without_result(&report, "Canceled");
    else if (channel.overflow || !handover_finish(&channel.records, channel.used))
        tracert_report_without_result(&report, "Error_Internal");
    else
        report = channel.records.report;
    unique_malloc<char[]> host(job.host.release());
    if (job.over_handler)
        job.over_handler(host ? host.get() : "", report);
}

pid_t wait_for(pid_t pid, int flags)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

void forget_child()
{
    uloop_process_delete(&child_watch);
    job.child_unreaped = false;
}

void on_killed_child_reaped(struct uloop_process *process, int)
{
    auto *killed = reinterpret_cast<killed_child *>(process);
    status_file_remove_temp(job_status_file, process->pid);
    // The signal lets the child finish only the system call it is in: a
    // rename it had begun puts its file in place, written by the kill at
    // the latest. A newer job's file is written after that and traces
    // another host (a job is only ever replaced for another host).
    if (status_file_written_before(job_status_file, killed->killed_at) &&
        status_file_traces(job_status_file, killed->host))
        status_file_remove(job_status_file);
    malloc_delete(killed);
}

// The child gets SIGKILL and is left to the loop to reap. Returns false
// when no watch could be made for it (it is then reaped here, which the
// signal makes quick).
bool kill_child(pid_t pid, const char *host)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    ::kill(pid, SIGKILL);
    auto *killed = malloc_new<killed_child>();
    if (!killed) {
        wait_for(pid, 0);
        status_file_remove_temp(job_status_file, pid);
        return false;
    }
    killed->watch.cb = on_killed_child_reaped;
    killed->watch.pid = pid;
    killed->killed_at = now;
    if (strcpy_s(killed->host, sizeof killed->host, host ? host : "") != 0)
        killed->host[0] = '\0';
    uloop_process_add(&killed->watch);
    return true;
}

void on_child_reaped(struct uloop_process *process, int status)
{
    job.child_unreaped = false;
    // A child killed by someone else never got to rename its temporary file.
    if (WIFSIGNALED(status))
        status_file_remove_temp(job_status_file, process->pid);
    report_job_over(false);
}

// The pipe is close-on-exec and only its read end stays here; the read end
// never blocks the loop.
bool open_channel(unique_fd &write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    unique_fd read_end(fds[0]);
    write_end.reset(fds[1]);
    int flags = ::fcntl(read_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    channel.reader = {};
    channel.reader.cb = on_channel_readable;
    channel.reader.fd = read_end.release();
    channel.used = 0;
    channel.overflow = false;
    handover_reader_reset(&channel.records);
    channel.open = true;
    return true;
}

// In the child: closes every descriptor but standard input, output and error
// and keep (the result pipe), so that the child holds nothing of the daemon's:
// neither the bus connection nor the loop's epoll descriptor, signalfd and
// wake pipe, which the child must not touch. Close-on-exec does not help a
// child that never execs. The system log connection goes too; syslog opens
// a new one when the child logs.
void close_inherited_descriptors(int keep)
{
    ::closelog();
    int highest = -1;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *entry = ::readdir(d)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != ::dirfd(d) && fd > highest)
                highest = fd;
        }
        ::closedir(d);
    } else {
        long limit = ::sysconf(_SC_OPEN_MAX);
        highest = limit > 0 && limit < 65536 ? static_cast<int>(limit) - 1 : 65535;
    }
    for (int fd = 3; fd <= highest; ++fd)
        if (fd != keep)
            ::close(fd);
}

// Signals after fork would otherwise run the loop's handlers in the child.
void restore_default_signals()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGCHLD, SIG_DFL);
}

} // namespace

void job_record_clear()
{
    memset_s(&diagreq, sizeof diagreq, 0, sizeof diagreq);
}

bool job_is_recorded_for(const char *host)
{
    return diagreq.pid != 0 && std::strcmp(diagreq.host, host) == 0;
}

bool job_child_running()
{
    return job.child_unreaped;
}

int32_t job_timeout()
{
    return job.timeout_s;
}

void job_on_over(job_over_fn over)
{
    job.over_handler = over;
}

void job_on_hop(job_hop_fn hop)
{
    job.hop_handler = hop;
}

void job_end()
{
    if (!job.child_unreaped)
        return;
    pid_t pid = child_watch.pid;
    forget_child();
    // An ended child whose exit the loop has not handled yet is a zombie:
    // collect it without a signal (that does not wait); its result stands.
    if (wait_for(pid, WNOHANG) == 0) {
        kill_child(pid, job.host.get());
        report_job_over(true);
        return;
    }
    status_file_remove_temp(job_status_file, pid);
    report_job_over(false);
}

pid_t job_start(const char *host, int inherited_fd, int *result_fd, int32_t timeout_s)
{
    // The watch below is re-armed for the new child; never while it still
    // stands for an unreaped one.
    job_end();

    // Without a pipe the trace still runs and writes its file; its end is
    // then reported as "Error_Internal".
    unique_fd write_end;
    channel.used = 0;
    channel.overflow = false;
    handover_reader_reset(&channel.records);
    if (!open_channel(write_end))
        close_channel();

    // Whatever stdio still buffers would otherwise be written a second time
    // by the child.
    std::fflush(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        close_channel();
        job_record_clear();
        errno = error;
        return -1;
    }
    if (pid == 0) {
        // A trace that outlived the daemon could rename a stale result over
        // a newer one and never be announced: it dies with the daemon, also
        // when the daemon was gone before this line ran.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        if (inherited_fd >= 0)
            ::close(inherited_fd);
        // The child neither reads its own result nor touches the loop.
        channel.open = false;
        close_inherited_descriptors(write_end.get());
        if (result_fd)
            *result_fd = write_end.release();
        restore_default_signals();
        return 0;
    }
    write_end.reset();
    if (channel.open)
        uloop_fd_add(&channel.reader, ULOOP_READ);
    job.host.reset(::strdup(host));
    job.pending = true;
    job.timeout_s = timeout_s;

    diagreq.pid = pid;
    // A host that does not fit leaves the field empty: such a job is never
    // matched, and a repeated request starts a new one.
    if (strcpy_s(diagreq.host, sizeof diagreq.host, host) != 0)
        diagreq.host[0] = '\0';

    child_watch = {};
    child_watch.cb = on_child_reaped;
    child_watch.pid = pid;
    uloop_process_add(&child_watch);
    job.child_unreaped = true;
    return pid;
}

} // namespace diag
