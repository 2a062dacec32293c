#include "job.h"

#include "results.h"
#include "status_file.h"

#include "diag/unique.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <sys/wait.h>
#include <unistd.h>

diag_job_record diagreq;

namespace diag {

namespace {

// The loop reaps the child and tells us here; only while this watch is
// armed is the recorded pid known to name our own unreaped child.
struct uloop_process child_watch;
bool child_unreaped = false;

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
result_channel channel;

// The job whose end is still to be reported, and its argument text (the
// record's field may have been too small for it).
bool job_pending = false;
unique_malloc<char[]> job_host;
job_over_fn over_handler = nullptr;
job_hop_fn hop_handler = nullptr;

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
        if (hop_handler && job_pending)
            hop_handler(job_host ? job_host.get() : "", channel.records.report, i);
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
    if (!job_pending)
        return;
    job_pending = false;

    tracert_report report;
    if (canceled)
        tracert_report_without_result(&report, "Canceled");
    else if (channel.overflow || !handover_finish(&channel.records, channel.used))
        tracert_report_without_result(&report, "Error_Internal");
    else
        report = channel.records.report;
    unique_malloc<char[]> host(job_host.release());
    if (over_handler)
        over_handler(host ? host.get() : "", report);
}

void forget_child()
{
    uloop_process_delete(&child_watch);
    child_unreaped = false;
}

void on_child_reaped(struct uloop_process *process, int status)
{
    child_unreaped = false;
    // A child killed by someone else never got to rename its temporary file.
    if (WIFSIGNALED(status))
        status_file_remove_temp(DIAG_TRACERT_STATUS_FILE, process->pid);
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

pid_t wait_for(pid_t pid, int flags)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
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
    return child_unreaped;
}

void job_on_over(job_over_fn over)
{
    over_handler = over;
}

void job_on_hop(job_hop_fn hop)
{
    hop_handler = hop;
}

void job_end()
{
    if (!child_unreaped)
        return;
    pid_t pid = child_watch.pid;
    // An ended child whose exit the loop has not handled yet is a zombie:
    // collect it without a signal; its result stands.
    bool canceled = false;
    if (wait_for(pid, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        wait_for(pid, 0);
        canceled = true;
    }
    forget_child();
    status_file_remove_temp(DIAG_TRACERT_STATUS_FILE, pid);
    report_job_over(canceled);
}

pid_t job_start(const char *host, int inherited_fd, int *result_fd)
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

    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        close_channel();
        job_record_clear();
        errno = error;
        return -1;
    }
    if (pid == 0) {
        if (inherited_fd >= 0)
            ::close(inherited_fd);
        // The child neither reads its own result nor touches the loop.
        if (channel.open) {
            ::close(channel.reader.fd);
            channel.open = false;
        }
        if (result_fd)
            *result_fd = write_end.release();
        restore_default_signals();
        return 0;
    }
    write_end.reset();
    if (channel.open)
        uloop_fd_add(&channel.reader, ULOOP_READ);
    job_host.reset(::strdup(host));
    job_pending = true;

    diagreq.pid = pid;
    // A host that does not fit leaves the field empty: such a job is never
    // matched, and a repeated request starts a new one.
    if (strcpy_s(diagreq.host, sizeof diagreq.host, host) != 0)
        diagreq.host[0] = '\0';

    child_watch = {};
    child_watch.cb = on_child_reaped;
    child_watch.pid = pid;
    uloop_process_add(&child_watch);
    child_unreaped = true;
    return pid;
}

} // namespace diag
