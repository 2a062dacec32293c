#include "job.h"

#include "status_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

void job_end()
{
    if (!child_unreaped)
        return;
    pid_t pid = child_watch.pid;
    // An ended child whose exit the loop has not handled yet is a zombie:
    // collect it without a signal.
    if (wait_for(pid, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        wait_for(pid, 0);
    }
    forget_child();
    status_file_remove_temp(DIAG_TRACERT_STATUS_FILE, pid);
}

pid_t job_start(const char *host, int inherited_fd)
{
    // The watch below is re-armed for the new child; never while it still
    // stands for an unreaped one.
    job_end();

    // Whatever stdio still buffers would otherwise be written a second time
    // by the child.
    std::fflush(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        job_record_clear();
        errno = error;
        return -1;
    }
    if (pid == 0) {
        if (inherited_fd >= 0)
            ::close(inherited_fd);
        restore_default_signals();
        return 0;
    }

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
