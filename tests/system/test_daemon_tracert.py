"""The "tracert" method and its job control through the real broker and CLI:
one child per job, replaced for another host, never signalled once reaped,
no zombie, no descriptor or temporary file left behind."""
# ctest: SANITIZED
# Its traces wait out silent hops: about 35 s.
# ctest: TIMEOUT 150
import os
import re
import subprocess

import pytest

from harness import Topology, shapes
from daemon_support import SyscallWatch, args, children_of, daemon_on, fd_targets, wait_until

STATUS = "/tmp/diagnostics/traceroute_status_file"
LONG_NAME = "x" * 55 + ".long-name.test"   # 70 characters: does not fit the job record


@pytest.fixture(scope="module")
def net():
    """a reaches b through r1 (quick), and c through r2, which never says
    time-exceeded (each trace to c waits out its first hop)."""
    with Topology() as topo:
        f = shapes.fork(topo)
        a, r1, b, c = f.a, f.r1, f.b, f.c
        assert len(LONG_NAME) == 70
        a.set_hosts({"r1.test": r1.addrs4[0], "b.test": b.addr4, "c.test": c.addr4,
                     LONG_NAME: c.addr4})
        with daemon_on(a) as sb:
            yield sb, a, r1, b, c


@pytest.fixture
def env(net):
    sb = net[0]
    yield net
    # Let any job of the test end, so the next starts from a quiet daemon.
    wait_until(lambda: not children_of(sb.daemon.pid), timeout=30)


def tracert(sb, **values):
    return sb.ubus("call", "diagnosticsd", "tracert", args(**values), timeout=30)


def job_children(sb):
    return children_of(sb.daemon.pid)


def wait_for_file(sb, timeout=30):
    return wait_until(lambda: sb.read(STATUS), timeout=timeout)


def leftovers(sb):
    return [n for n in os.listdir(sb.path("/tmp/diagnostics")) if ".tmp" in n]


def first_line(state, hops, host, timeout, response_time=r"\d+"):
    return (f"state:{state} numOfHops:{hops} Host:{re.escape(host)} timeout:{timeout} "
            f"response_time:{response_time} \n")


def trace_to_b(host, timeout):
    return re.compile(
        first_line("Complete", 2, host, timeout) +
        r"hophost:r1\.test hophost_address:198\.51\.100\.2 hophost_rtt_time:\d+ hophost_err_code:11 \n"
        r"hophost:b\.test hophost_address:198\.51\.100\.6 hophost_rtt_time:\d+ hophost_err_code:3 \n")


def trace_to_c(host, timeout):
    # The silent first hop lists its waits and repeats "no answer yet" (0).
    # The destination's name comes from the hosts file's first entry for it.
    return re.compile(
        first_line("Complete", 2, host, timeout) +
        f"hophost: hophost_address: hophost_rtt_time:{timeout},{timeout},{timeout} "
        r"hophost_err_code:0 \n"
        r"hophost:c\.test hophost_address:198\.51\.100\.14 hophost_rtt_time:\d+ hophost_err_code:3 \n")


_long_hosts = []


def start_long_job(sb, c, timeout=2):
    """A new job for c that takes 3 x timeout seconds: (its child's pid, the
    host text). The text alternates, since a job for the recorded text would
    not start."""
    host = "c.test" if _long_hosts[-1:] == [c.addr4] else c.addr4
    _long_hosts.append(host)
    assert tracert(sb, host=host, timeout=timeout).returncode == 0
    kids = wait_until(lambda: job_children(sb), timeout=5)
    assert len(kids) == 1, kids
    return next(iter(kids)), host


class TestJobs:
    def test_first_call_returns_at_once_and_the_file_appears_complete(self, env):
        sb, a, r1, b, c = env
        _, host = start_long_job(sb, c, timeout=1)
        # The trace needs three seconds for its silent first hop.
        assert not sb.exists(STATUS)
        text = wait_for_file(sb)
        assert trace_to_c(host, 1).fullmatch(text), text
        assert leftovers(sb) == []

    def test_name_and_default_timeout(self, env):
        sb, a, r1, b, c = env
        assert tracert(sb, host="b.test").returncode == 0
        text = wait_for_file(sb)
        assert trace_to_b("b.test", 5).fullmatch(text), text

    def test_repeated_host_starts_nothing_while_running_or_after(self, env, tmp_path):
        sb, a, r1, b, c = env
        child, host = start_long_job(sb, c, timeout=1)
        with SyscallWatch(sb.daemon.pid, str(tmp_path / "strace")) as watch:
            assert tracert(sb, host=host, timeout=7).returncode == 0
            assert job_children(sb) == {child: job_children(sb).get(child)}
            text = wait_for_file(sb)
            assert wait_until(lambda: not job_children(sb), timeout=10)
            # The handler would fork before it answers: once the call has
            # returned, any fork is in the trace.
            assert tracert(sb, host=host).returncode == 0
            calls = watch.stop()
        assert not re.search(r"\b(kill|clone|clone3|fork|vfork)\(", calls), calls
        # The first job's outcome stays; the later time-outs were ignored.
        assert sb.read(STATUS) == text
        assert trace_to_c(host, 1).fullmatch(text), text

    def test_another_host_replaces_the_running_job(self, env):
        sb, a, r1, b, c = env
        old, _ = start_long_job(sb, c)
        assert tracert(sb, host=b.addr4, timeout=1).returncode == 0
        # The old child is gone at once, reaped, not left a zombie.
        kids = job_children(sb)
        assert old not in kids
        assert not os.path.exists(f"/proc/{old}")
        text = wait_for_file(sb)
        assert trace_to_b(b.addr4, 1).fullmatch(text), text
        assert leftovers(sb) == []

    def test_another_host_after_the_job_ended_signals_nothing(self, env, tmp_path):
        sb, a, r1, b, c = env
        assert tracert(sb, host=b.addr4, timeout=1).returncode == 0
        assert wait_for_file(sb)
        assert wait_until(lambda: not job_children(sb), timeout=10)
        with SyscallWatch(sb.daemon.pid, str(tmp_path / "strace")) as watch:
            assert tracert(sb, host="b.test", timeout=1).returncode == 0
            assert wait_until(lambda: sb.read(STATUS) and "Host:b.test" in sb.read(STATUS))
            calls = watch.stop()
        assert not re.search(r"\bkill\(", calls), calls
        assert re.search(r"\b(clone|clone3|fork|vfork)\(", calls), calls

    def test_timeout_zero_gives_the_first_line_alone(self, env):
        sb, a, r1, b, c = env
        before = len(sb.daemon_log())
        assert tracert(sb, host=b.addr4, timeout=0).returncode == 0
        text = wait_for_file(sb)
        assert text == f"state:Error_Internal numOfHops:0 Host:{b.addr4} timeout:0 response_time:0 \n"
        assert wait_until(lambda: "Traceroute failed res=[Error_Internal]" in sb.daemon_log()[before:],
                          timeout=5)

    def test_unresolvable_host_gives_the_first_line_alone(self, env):
        sb, a, r1, b, c = env
        assert tracert(sb, host="nosuch.test", timeout=1).returncode == 0
        text = wait_for_file(sb)
        assert text == ("state:Error_CannotResolveHostName numOfHops:0 Host:nosuch.test "
                        "timeout:1 response_time:0 \n")

    def test_failed_fork_returns_9_and_a_later_call_signals_nothing(self, env, tmp_path):
        sb, a, r1, b, c = env
        old, _ = start_long_job(sb, c)
        # strace makes the daemon's next fork fail as it would without memory.
        injector = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", str(tmp_path / "inject"), "-e", "trace=clone,clone3",
             "-e", "inject=clone,clone3:error=EAGAIN:when=1", "-p", str(sb.daemon.pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: SyscallWatch._attached(sb.daemon.pid), timeout=5)
            r = tracert(sb, host=b.addr4, timeout=1)
        finally:
            injector.terminate()
            injector.wait(timeout=10)
        assert r.returncode == 256 - 9, r
        assert "(Unknown error)" in r.stderr
        # The job for c was ended before the fork and its file removed.
        assert old not in job_children(sb)
        assert not sb.exists(STATUS)
        wait_until(lambda: not SyscallWatch._attached(sb.daemon.pid), timeout=5)
        with SyscallWatch(sb.daemon.pid, str(tmp_path / "strace")) as watch:
            assert tracert(sb, host=b.addr4, timeout=1).returncode == 0
            text = wait_for_file(sb)
            calls = watch.stop()
        assert not re.search(r"\bkill\(", calls), calls
        assert trace_to_b(b.addr4, 1).fullmatch(text), text

    def test_longest_option_text_reaches_the_engine_whole(self, env):
        # "-m 15 -w 5 " and the host fill the engine's 256 characters exactly
        # (one more is refused): the engine sees the whole host and gives its
        # own verdict, never the empty state word of a text it could not take.
        sb, a, r1, b, c = env
        host = "h" * 245
        assert tracert(sb, host=host).returncode == 0
        text = wait_for_file(sb)
        assert re.fullmatch(rf"state:\S+ numOfHops:0 Host:{host} timeout:5 response_time:\d+ \n", text), text

    @pytest.mark.parametrize("values", [
        {"timeout": 1},
        {"host": 5},
        {"host": "b c"},
        {"host": "-m1"},
        {"host": "b\nstate:Complete"},
        {"host": "b\t"},
    ], ids=["no_host", "mistyped_host", "blank", "leading_hyphen", "newline", "tab"])
    def test_refused_host_changes_nothing(self, env, values):
        sb, a, r1, b, c = env
        child, host = start_long_job(sb, c, timeout=1)
        r = tracert(sb, **values)
        assert r.returncode != 0
        assert "(Invalid argument)" in r.stderr
        # The running job goes on undisturbed and writes its own file.
        assert child in job_children(sb)
        assert not sb.exists(STATUS)
        text = wait_for_file(sb)
        assert trace_to_c(host, 1).fullmatch(text), text

    def test_host_too_long_for_the_record_runs_and_a_repeat_starts_a_new_job(self, env):
        sb, a, r1, b, c = env
        assert tracert(sb, host=LONG_NAME, timeout=1).returncode == 0
        first = wait_until(lambda: job_children(sb), timeout=5)
        assert tracert(sb, host=LONG_NAME, timeout=1).returncode == 0
        second = wait_until(lambda: job_children(sb), timeout=5)
        assert len(first) == len(second) == 1
        assert first.keys() != second.keys()
        text = wait_for_file(sb)
        assert trace_to_c(LONG_NAME, 1).fullmatch(text), text


class TestChildAndResources:
    def test_the_child_holds_no_bus_connection(self, env):
        sb, a, r1, b, c = env
        bus = [t for t in fd_targets(sb.daemon.pid) if t.startswith("socket:")]
        assert len(bus) == 1, bus
        child, _ = start_long_job(sb, c, timeout=1)
        assert bus[0] not in fd_targets(child)

    def test_alternating_hosts_leave_no_zombie_descriptor_or_file(self, env):
        sb, a, r1, b, c = env
        daemon = sb.daemon.pid
        wait_until(lambda: not job_children(sb), timeout=30)
        fds_before = fd_targets(daemon)
        for i in range(200):
            host = c.addr4 if i % 2 == 0 else b.addr4
            assert tracert(sb, host=host, timeout=1).returncode == 0
            kids = job_children(sb)
            # The job just started, and at most the one it replaced, which
            # the loop reaps on its next turns: none pile up.
            assert len(kids) <= 2, kids
        assert wait_until(lambda: not job_children(sb), timeout=30)
        assert fd_targets(daemon) == fds_before
        text = wait_for_file(sb)
        assert trace_to_b(b.addr4, 1).fullmatch(text), text
        assert leftovers(sb) == []
