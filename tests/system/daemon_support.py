"""Small helpers for the diagnosticsd system tests: the daemon in a sandbox
and calls to it, process-table views, descriptor counts and waiting for
conditions."""
import contextlib
import json
import os
import re
import subprocess
import time

from harness import Sandbox


def wait_until(predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it is true; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


def proc_stat(pid):
    """(state, ppid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return rest[0], int(rest[1])


def children_of(pid):
    """{child pid: state} of every process whose parent is pid."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = proc_stat(int(entry))
        if stat and stat[1] == pid:
            found[int(entry)] = stat[0]
    return found


def fd_targets(pid):
    """Sorted list of what the process's descriptors point at."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return sorted(targets)


def args(**values):
    return json.dumps(values)


@contextlib.contextmanager
def daemon_on(host):
    """A sandbox on host with the broker and the daemon started in it."""
    with Sandbox(host) as sb:
        sb.start_ubusd()
        sb.start_daemon()
        yield sb


def call(sb, method, **values):
    """`ubus call diagnosticsd METHOD` with values as its arguments; the CLI
    waits up to 60 s, longer than the pauses of a long ping add up to."""
    return sb.ubus("-t", "60", "call", "diagnosticsd", method, args(**values), timeout=70)


def ping(sb, **values):
    # "timeout" is the method's own argument (the pause), not the CLI's.
    return call(sb, "ping", **values)


class SyscallWatch:
    """strace attached to a running process, recording the given syscalls
    (of the process and of the children it forks)."""

    def __init__(self, pid, path, syscalls="kill,clone,clone3,fork,vfork"):
        self.path = path
        self.proc = subprocess.Popen(
            ["strace", "-f", "-qq", "-e", f"trace={syscalls}", "-o", path, "-p", str(pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # strace prints nothing once attached; give it a moment to stop the tracee.
        wait_until(lambda: self._attached(pid), timeout=5)

    @staticmethod
    def _attached(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                return re.search(r"^TracerPid:\s+[1-9]", f.read(), re.M) is not None
        except OSError:
            return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        with open(self.path) as f:
            return f.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
