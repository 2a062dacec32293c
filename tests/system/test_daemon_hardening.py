"""What a hostile or unlucky caller could do to the daemon: hosts that carry
fields into a status line or can never run, a termination during a long ping,
a closed output pipe, a status directory swapped for a symlink; and the
system calls a probe costs (no sleep for a zero pause, no wake-up for ICMP
that cannot answer it)."""
import os
import re
import signal
import subprocess
import time

import pytest

from harness import Sandbox, Topology, binary, driver
from daemon_support import SyscallWatch, args, call, children_of, daemon_on, wait_until

PING_STATUS = "/tmp/diagnostics/ping_status_file"
TRACERT_STATUS = "/tmp/diagnostics/traceroute_status_file"
OLD_PING = "state:Success host:old succ_count:1 fail_count:0 repeat:0 \n"
OLD_TRACERT = "state:Complete numOfHops:0 Host:old timeout:5 response_time:0 \n"

# Counts what reaches a host from the probes: echo requests and traceroute's UDP.
COUNT_PROBES = """table ip probes {
  chain c {
    type filter hook input priority -10; policy accept;
    icmp type echo-request counter
    udp dport 33434-33534 counter
  }
}
"""


def probes_seen(host):
    text = host.run(["nft", "list", "table", "ip", "probes"]).stdout
    return sum(int(n) for n in re.findall(r"packets (\d+)", text))


@pytest.fixture(scope="module")
def net():
    """a reaches b through r1, and c through r2, which never says
    time-exceeded (a trace to c runs for minutes)."""
    with Topology() as topo:
        a = topo.add_host("a")
        r1 = topo.add_router("r1")
        r2 = topo.add_router("r2")
        b = topo.add_host("b")
        c = topo.add_host("c")
        topo.add_link(a, r1, "198.51.100.0/30", v6="2001:db8:1::/64")
        topo.add_link(r1, b, "198.51.100.4/30")
        topo.add_link(a, r2, "198.51.100.8/30")
        topo.add_link(r2, c, "198.51.100.12/30")
        topo.add_routes()
        r2.silence_time_exceeded()
        with daemon_on(a) as sb:
            yield sb, a, r1, b, c


@pytest.fixture
def env(net):
    yield net
    sb, a, r1, b, c = net
    for host in (a, b, c):
        host.run(["nft", "flush", "ruleset"])


def daemon_children(sb):
    return children_of(sb.daemon.pid)


# ---- Hosts refused before anything is sent, killed or written -----------------

REFUSED_HOSTS = {
    # The IPv4 lookup reads "B" and the rest would land in the status line.
    "ping_injected_fields": ("ping", "B succ_count:99 fail_count:0"),
    "ping_256_characters": ("ping", "a" * 256),
    "ping_4096_characters": ("ping", "a" * 4096),
    "tracert_256_characters": ("tracert", "a" * 256),
    "tracert_4096_characters": ("tracert", "a" * 4096),
    # "-m 15 -w 5 " and 246 characters: one more than the engine reads.
    "tracert_option_text_too_long": ("tracert", "a" * 246),
}


@pytest.mark.parametrize("case", REFUSED_HOSTS)
def test_host_refused_with_2_nothing_sent_killed_or_written(env, case):
    sb, a, r1, b, c = env
    method, host = REFUSED_HOSTS[case]
    host = host.replace("B", b.addr4)
    # A running trace that a replacing call would kill.
    assert call(sb, "tracert", host=c.addr4, timeout=3).returncode == 0
    job = wait_until(lambda: daemon_children(sb), timeout=10)
    assert job
    b.nft(COUNT_PROBES)
    sb.write(PING_STATUS, OLD_PING)
    sb.write(TRACERT_STATUS, OLD_TRACERT)

    r = call(sb, method, host=host, count=2)

    assert r.returncode != 0 and "(Invalid argument)" in r.stderr, r.stdout + r.stderr
    assert daemon_children(sb).keys() == job.keys()
    assert sb.read(PING_STATUS) == OLD_PING
    assert sb.read(TRACERT_STATUS) == OLD_TRACERT
    assert probes_seen(b) == 0


# ---- A pending termination ends a long ping ------------------------------------

@pytest.fixture
def own_daemon(net):
    """A sandbox of its own: the test ends its daemon."""
    sb, a, r1, b, c = net
    with Sandbox(a) as own:
        own.start_ubusd()
        yield own, r1, b
    b.run(["nft", "flush", "ruleset"])


TERMINATED = {
    # Answered probes without end: the run is inside some probe's wait.
    "endless_probes": {"count": 2147483647, "timeout": 0},
    # One answer, then a pause of 35 minutes.
    "long_pause": {"count": 3, "timeout": 2147483647},
}


@pytest.mark.parametrize("case", TERMINATED)
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_termination_ends_the_ping_with_what_was_measured(own_daemon, case, signo):
    sb, r1, b = own_daemon
    daemon = sb.start_daemon()
    b.nft(COUNT_PROBES)
    caller = sb.popen([binary("ubus"), "-t", "120", "call", "diagnosticsd", "ping",
                       args(host=b.addr4, **TERMINATED[case])])
    assert wait_until(lambda: probes_seen(b) >= 2 if case == "endless_probes" else probes_seen(b) >= 1)
    if case == "long_pause":
        time.sleep(0.3)  # the reply is in and the pause has begun

    os.kill(daemon.pid, signo)

    # The bound only keeps a failing run from waiting 35 minutes.
    assert daemon.wait(timeout=20) == 0
    out, err = caller.communicate(timeout=20)
    assert caller.returncode == 0, out + err
    text = sb.read(PING_STATUS)
    m = re.fullmatch(rf"state:Success host:{re.escape(b.addr4)} succ_count:(\d+) fail_count:0 repeat:0 \n",
                     text or "")
    assert m, text
    assert int(m.group(1)) >= 1
    if case == "long_pause":
        assert int(m.group(1)) == 1


# ---- A closed output pipe -----------------------------------------------------

def test_closed_output_pipe_leaves_the_daemon_serving(own_daemon):
    sb, r1, b = own_daemon
    reader, writer = os.pipe()
    daemon = sb.popen([binary("diagnosticsd")], stdin=subprocess.DEVNULL, stdout=writer, stderr=writer)
    os.close(writer)
    assert wait_until(lambda: "diagnosticsd" in sb.ubus("list", timeout=5).stdout.split())
    # The service manager's log reader goes away.
    os.close(reader)

    for count in (1, 2):
        r = call(sb, "ping", host=r1.addrs4[0], count=count)
        assert r.returncode == 0, r.stderr
        assert daemon.poll() is None
        assert sb.read(PING_STATUS) == \
            f"state:Success host:{r1.addrs4[0]} succ_count:{count} fail_count:0 repeat:0 \n"


# ---- The status directory is trusted only as a directory of its own --------------

DIRECTORY_STATES = {
    "symlink": "mkdir /tmp/elsewhere; ln -s /tmp/elsewhere /tmp/diagnostics",
    "missing": "",
}


@pytest.fixture
def swapped_directory(env):
    sb = env[0]
    yield env
    sb.run("rm -rf /tmp/diagnostics /tmp/elsewhere; mkdir -m 0755 /tmp/diagnostics")
    wait_until(lambda: not daemon_children(sb), timeout=30)


@pytest.mark.parametrize("state", DIRECTORY_STATES)
@pytest.mark.parametrize("method", ["ping", "tracert"])
def test_status_directory_not_a_directory_of_its_own_is_refused(swapped_directory, state, method):
    sb, a, r1, b, c = swapped_directory
    if method == "tracert":
        # A job recorded for another host, so that the call below starts one.
        assert call(sb, "tracert", host="127.0.0.1", timeout=1).returncode == 0
    assert wait_until(lambda: not daemon_children(sb), timeout=30)
    sb.run("rm -rf /tmp/diagnostics /tmp/elsewhere; " + DIRECTORY_STATES[state])
    if state == "symlink":
        sb.write("/tmp/elsewhere/ping_status_file", OLD_PING)
        sb.write("/tmp/elsewhere/traceroute_status_file", OLD_TRACERT)
    before = len(sb.daemon_log())

    r = call(sb, method, host=b.addr4, count=1, timeout=1)
    if method == "ping":
        # The result was not recorded: the caller hears so instead of success.
        assert r.returncode != 0 and "(System error)" in r.stderr, r.stdout + r.stderr
    else:
        assert r.returncode == 0, r.stdout + r.stderr
    assert wait_until(lambda: not daemon_children(sb), timeout=30)

    log = sb.daemon_log()[before:]
    assert re.search(r"\[ERROR\] .*status directory /tmp/diagnostics", log), log
    if method == "ping":
        assert re.search(r"\[ERROR\] .*ping status file /tmp/diagnostics/ping_status_file not written", log), log
    if state == "symlink":
        assert sorted(os.listdir(sb.path("/tmp/elsewhere"))) == \
            ["ping_status_file", "traceroute_status_file"]
        assert sb.read("/tmp/elsewhere/ping_status_file") == OLD_PING
        assert sb.read("/tmp/elsewhere/traceroute_status_file") == OLD_TRACERT
    else:
        assert not os.path.lexists(sb.path("/tmp/diagnostics"))


# ---- System calls per probe ----------------------------------------------------

SLEEPS = re.compile(r"\b(nanosleep|clock_nanosleep)\(")
# Waits of one or two milliseconds (a 1 ms pause, rounded up): the loop's,
# or the library's wait on its socket.
PAUSES = re.compile(r"\b(?:epoll_wait\(\d+, .*|poll\(\[.*\]), \d+, [12]\)")


def kolm(sb_or_host, routine, target, pause, count, trace, tmp_path):
    """Runs the library routine under strace; returns the traced calls."""
    path = str(tmp_path / f"{routine}.strace")
    r = sb_or_host.run(["strace", "-f", "-qq", "-e", f"trace={trace}", "-o", path,
                        driver("ping_driver"), "-l", "5", "-t", "2", "--",
                        routine, target, str(pause), str(count), "56"], check=False)
    assert r.returncode == 0 and "result=0" in r.stdout, r.stdout + r.stderr
    with open(path) as f:
        return f.read()


@pytest.mark.parametrize("pause, sleeps", [(0, 0), (1000, 5)], ids=["pause_0", "pause_1ms"])
@pytest.mark.parametrize("prober", ["daemon", "kolm_ping", "kolm_ping6"])
def test_zero_pause_makes_no_sleep_call(env, tmp_path, prober, pause, sleeps):
    sb, a, r1, b, c = env
    if prober == "daemon":
        with SyscallWatch(sb.daemon.pid, str(tmp_path / "strace"), "nanosleep,clock_nanosleep,epoll_wait") as watch:
            r = call(sb, "ping", host=r1.addrs4[0], count=5, timeout=pause)
            calls = watch.stop()
        assert r.returncode == 0, r.stderr
        assert sb.read(PING_STATUS) == \
            f"state:Success host:{r1.addrs4[0]} succ_count:5 fail_count:0 repeat:0 \n"
        # Nothing sleeps: a pause is a wait with a short time-out.
        assert not SLEEPS.findall(calls), calls
        found = len(PAUSES.findall(calls))
    else:
        routine, target = ("ping", r1.addrs4[0]) if prober == "kolm_ping" else ("ping6", r1.addrs6[0])
        calls = kolm(a, routine, target, pause, 5, "nanosleep,clock_nanosleep,poll", tmp_path)
        assert not SLEEPS.findall(calls), calls
        found = len(PAUSES.findall(calls))
    assert (found == 0) if sleeps == 0 else (found >= sleeps), calls


def raw_receives(calls):
    """The receives on the probe's raw socket (the bus is a unix socket)."""
    return len(re.findall(r"\brecvfrom\(.*AF_INET\b", calls))


@pytest.mark.parametrize("prober", ["daemon", "kolm_ping"])
def test_icmp_that_cannot_answer_wakes_no_probe(env, tmp_path, prober):
    """b floods a with echo requests while a probes c, which stays silent:
    every request reaches a raw socket without the filter."""
    sb, a, r1, b, c = env
    c.silence_echo()
    a.nft("""table ip flood {
  chain c {
    type filter hook input priority -10; policy accept;
    icmp type echo-request counter
  }
}
""")
    flood = b.popen(["ping", "-q", "-f", "-w", "10", a.links[0].addr4(a)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if prober == "daemon":
            with SyscallWatch(sb.daemon.pid, str(tmp_path / "strace"), "recvfrom") as watch:
                r = call(sb, "ping", host=c.addr4, count=1)
                calls = watch.stop()
            assert r.returncode == 0, r.stderr
            assert sb.read(PING_STATUS) == f"state:Failed host:{c.addr4} succ_count:0 fail_count:1 repeat:0 \n"
        else:
            path = str(tmp_path / "kolm.strace")
            r = a.run(["strace", "-f", "-qq", "-e", "trace=recvfrom", "-o", path,
                       driver("ping_driver"), "-l", "5", "-t", "2", "--", "ping", c.addr4, "0", "1", "56"],
                      check=False)
            assert "result=-1" in r.stdout, r.stdout + r.stderr
            with open(path) as f:
                calls = f.read()
    finally:
        flood.kill()
        flood.wait()
    text = a.run(["nft", "list", "table", "ip", "flood"]).stdout
    arrived = int(re.search(r"packets (\d+)", text).group(1))
    assert arrived > 200  # the flood ran
    # Without the filter every request that arrives during the wait is
    # received; with it only what was queued before it was in place.
    assert raw_receives(calls) <= max(2, arrived // 100), calls[:2000]
