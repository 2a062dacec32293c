"""What a hostile or unlucky caller could do to the daemon: hosts that carry
fields into a status line or can never run, a termination during a long ping,
a closed output pipe, a status directory swapped for a symlink; the
system calls a probe costs (no sleep for a zero pause, no wake-up for ICMP
that cannot answer it); and the load one local user puts on the broker
(objects, subscriptions, event patterns) while root calls the daemon."""
# About 30 s.
# ctest: TIMEOUT 120
import contextlib
import json
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from harness import Sandbox, Topology, binary, driver, shapes
from bus_watch import Listener, subscribed
from daemon_support import SyscallWatch, args, call, children_of, daemon_on, proc_stat, wait_until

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
        f = shapes.fork(topo, v6_first_link=True)
        with daemon_on(f.a) as sb:
            yield sb, f.a, f.r1, f.b, f.c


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
    # As many answered probes as the hour's bound allows: the run is inside
    # some probe's wait.
    "endless_probes": {"count": 1200, "timeout": 0},
    # One answer, then a pause of 35 minutes.
    "long_pause": {"count": 1, "timeout": 2147483647},
}


@pytest.mark.parametrize("case", TERMINATED)
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_termination_ends_the_ping_with_what_was_measured(own_daemon, tmp_path, case, signo):
    sb, r1, b = own_daemon
    daemon = sb.start_daemon()
    b.nft(COUNT_PROBES)
    with contextlib.ExitStack() as stack:
        sub = None
        if case == "long_pause":
            listener = stack.enter_context(Listener(sb, "diagnosticsd.ping"))
            sub = stack.enter_context(subscribed(sb, listener))
        caller = sb.popen([binary("ubus"), "-t", "120", "call", "diagnosticsd", "ping",
                           args(host=b.addr4, **TERMINATED[case])])
        if sub:
            # The first probe is announced once its reply is counted; the
            # pause comes after that.
            probe = sub.until("ping.probe")[-1][1]
            assert (probe["Sequence"], probe["Status"]) == (1, "Reply"), probe
        else:
            assert wait_until(lambda: probes_seen(b) >= 2)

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
    # Pause 0 adds no pause: the short waits there are, are the send
    # budget's (500 probes a second), one before each later probe, or two
    # where a millisecond timer woke the loop a little early.
    assert (found <= 2 * 4) if sleeps == 0 else (found >= sleeps), calls


def raw_receives(calls):
    """The receives on the probe's raw socket (the bus is a unix socket);
    recvmsg brings the arrival stamp."""
    return len(re.findall(r"\brecv(?:from|msg)\(.*AF_INET\b", calls))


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
            with SyscallWatch(sb.daemon.pid, str(tmp_path / "strace"), "recvfrom,recvmsg") as watch:
                r = call(sb, "ping", host=c.addr4, count=1)
                calls = watch.stop()
            assert r.returncode == 0, r.stderr
            assert sb.read(PING_STATUS) == f"state:Failed host:{c.addr4} succ_count:0 fail_count:1 repeat:0 \n"
        else:
            path = str(tmp_path / "kolm.strace")
            r = a.run(["strace", "-f", "-qq", "-e", "trace=recvfrom,recvmsg", "-o", path,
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


# ---- What a local user or the start-up order still does to the daemon ----------
# Each row: the daemon as its own user with CAP_NET_RAW only, on a broker
# reading the packaged rules (-A), in a sandbox of its own; the attack runs
# as the stated user and returns what that user saw; then root's lookup and
# call are answered within a second and the broker stays bounded.

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "bus"))
import busutil as bu  # noqa: E402
from harness.sandbox import UBUS_SOCKET  # noqa: E402
from test_daemon_unprivileged import ACL_DIR, add_accounts, as_user, install_packaged_acl  # noqa: E402

AS_DAEMON = ["setpriv", "--reuid", "diagnosticsd", "--regid", "diagnosticsd", "--init-groups",
             "--inh-caps", "-all,+net_raw", "--ambient-caps", "-all,+net_raw", "--bounding-set", "-all,+net_raw"]
DAEMON_RULES = f"{ACL_DIR}/diagnosticsd.daemon.json"


@contextlib.contextmanager
def unprivileged(host, daemon_rules=True):
    with Sandbox(host) as sb:
        add_accounts(sb)
        install_packaged_acl(sb)
        if not daemon_rules:
            os.rename(sb.path(DAEMON_RULES), sb.path("/tmp/daemon-rules.json"))
        sb.run(["chown", "diagnosticsd:diagnosticsd", "/tmp/diagnostics"])
        start_bus(sb, daemon_rules)
        yield sb


def start_bus(sb, wait_for_object=True):
    sb.start_ubusd(["-A", ACL_DIR])
    if wait_for_object:
        sb.start_daemon(wrapper=AS_DAEMON)
    else:
        sb.daemon = sb._logged("diagnosticsd", AS_DAEMON + [binary("diagnosticsd")])


def run_as(sb, user, cmd):
    return sb.run(as_user(user) + ["sh", "-c", cmd], check=False, timeout=70)


def call_as(sb, user, method, **values):
    return sb.run(as_user(user) + [sb.ubus_path(), "-t", "60", "call", "diagnosticsd", method, args(**values)],
                  check=False, timeout=70)


def root_is_served(sb, status=0):
    """Root's lookup of the daemon and its call of "ping" answered (with
    status) within a second."""
    return root_call_seconds(sb, status) < 1.0


def root_call_seconds(sb, status=0):
    """How long root's new connection, lookup of the daemon and one-probe
    "ping" of 127.0.0.1 take; status: what the call must be answered (or a
    tuple of what it may be). A step that gets no answer fails it."""
    t0 = time.monotonic()
    conn = bu.Conn.connect(sb.path(UBUS_SOCKET), timeout=1.0)
    try:
        data, _ = conn.recv(timeout=1.0)
        assert data[1] == bu.MSG_HELLO
        conn.sock.settimeout(1.0)
        answers = bu.request(conn, bu.MSG_LOOKUP, 1, attrs=bu.attr_str(bu.ATTR_OBJPATH, "diagnosticsd"))
        target = struct.unpack(">I", bu.parse_attrs(answers[0])[bu.ATTR_OBJID])[0]
        call_args = bu.attr(bu.ATTR_DATA, bu.bm_str("host", "127.0.0.1") + bu.bm_u32("count", 1))
        answers = bu.request(conn, bu.MSG_INVOKE, 2, target, bu.attr_u32(bu.ATTR_OBJID, target)
                             + bu.attr_str(bu.ATTR_METHOD, "ping") + call_args)
        assert bu.status_of(answers[-1]) in (status if isinstance(status, tuple) else (status,))
    finally:
        conn.close()
    return time.monotonic() - t0


def broker_figures(sb):
    return process_figures(sb.ubusd.pid)


def process_figures(pid):
    """(descriptors, peak resident KiB) of a process."""
    fields = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    return len(os.listdir(f"/proc/{pid}/fd")), int(fields["VmHWM"].split()[0])


def gone(pid):
    stat = proc_stat(pid)
    return stat is None or stat[0] == "Z"


def trace_outlives(end):
    """A caller's trace runs for minutes (its hops never answer); then the
    daemon ends, by losing its bus or by a kill."""
    def attack(sb, env):
        _, a, r1, b, c = env
        assert call_as(sb, "alice", "tracert", host=c.addr4, timeout=3).returncode == 0
        child = next(iter(wait_until(lambda: daemon_children(sb), timeout=10)))
        if end == "bus":
            sb.ubusd.terminate()
            sb.ubusd.wait(timeout=10)
            assert sb.daemon.wait(timeout=10) == 0
        else:
            sb.daemon.kill()
            sb.daemon.wait(timeout=10)
        child_gone = wait_until(lambda: gone(child), timeout=10)
        seen = {"child_gone": child_gone, "file": sb.read(TRACERT_STATUS)}
        if end == "bus":
            start_bus(sb)
        else:
            sb.start_daemon(wrapper=AS_DAEMON)
        return seen
    return attack


def status_directory(setup, method):
    """The status directory as setup leaves it (root's command line, then
    one run as "user"); then a caller's ping or trace."""
    before_cmd, user, cmd = setup

    def attack(sb, env):
        _, a, r1, b, c = env
        sb.run(before_cmd)
        assert run_as(sb, user, cmd).returncode == 0
        before = len(sb.daemon_log())
        r = call_as(sb, "alice", method, host=b.addr4, count=1, timeout=1)
        wait_until(lambda: not daemon_children(sb), timeout=30)
        log = sb.daemon_log()[before:]
        return {"rc": r.returncode, "stderr": r.stderr.strip()[-60:],
                "listing": sorted(os.listdir(sb.path("/tmp/diagnostics"))),
                "logged": bool(re.search(r"\[ERROR\] .*status directory /tmp/diagnostics refused", log))}
    return attack


def rules_arrive_later(sb, env):
    """The daemon starts before the rules letting it publish exist."""
    failed = wait_until(lambda: "Failed to add object" in sb.daemon_log(), timeout=10)
    os.rename(sb.path("/tmp/daemon-rules.json"), sb.path(DAEMON_RULES))
    os.kill(sb.ubusd.pid, signal.SIGHUP)
    appeared = wait_until(lambda: "diagnosticsd" in sb.ubus("list", timeout=5).stdout.split(), timeout=40)
    return {"failed_reported": bool(failed), "appeared": bool(appeared)}


# Made while the daemon's own was absent.
ANOTHER_USERS = ("rm -rf /tmp/diagnostics", "mallory", "mkdir -m 0777 /tmp/diagnostics")
OPEN_TO_ALL = ("true", "diagnosticsd", "chmod 0777 /tmp/diagnostics")

SYSTEM_ERROR = 13


def refused_ping(r):
    return r["rc"] != 0 and r["stderr"].endswith("(System error)") and r["listing"] == [] and r["logged"]


# (name, attack, what the attacker saw, whether the daemon starts with its
# rules, the status of root's ping: a directory that stays refused fails it)
DAEMON_ATTACKS = [
    ("trace while the bus goes away", trace_outlives("bus"),
     lambda r: r == {"child_gone": True, "file": None}, True, 0),
    ("trace while the daemon is killed", trace_outlives("kill"),
     lambda r: r == {"child_gone": True, "file": None}, True, 0),
    ("ping into another user's directory", status_directory(ANOTHER_USERS, "ping"), refused_ping, True,
     SYSTEM_ERROR),
    ("ping into a directory open to all", status_directory(OPEN_TO_ALL, "ping"), refused_ping, True,
     SYSTEM_ERROR),
    ("trace into another user's directory", status_directory(ANOTHER_USERS, "tracert"),
     lambda r: r["rc"] == 0 and r["listing"] == [] and r["logged"], True, SYSTEM_ERROR),
    ("rules for the daemon arrive after it", rules_arrive_later,
     lambda r: r == {"failed_reported": True, "appeared": True}, False, 0),
]


@pytest.mark.parametrize("name,attack,seen_ok,daemon_rules,root_status", DAEMON_ATTACKS,
                         ids=[a[0] for a in DAEMON_ATTACKS])
def test_daemon_attack_is_bounded(net, name, attack, seen_ok, daemon_rules, root_status):
    sb0, a, r1, b, c = net
    with unprivileged(a, daemon_rules) as sb:
        seen = attack(sb, net)
        try:
            served = root_is_served(sb, root_status)
        except (AssertionError, KeyError, OSError, EOFError, TypeError) as e:
            served = repr(e)[:80]
        fds, peak = broker_figures(sb)
        print(f"\n{name}: saw {seen}; root served: {served}; broker {fds} descriptors, peak {peak} KiB")
        assert seen_ok(seen), f"{name}: saw {seen}\n{sb.daemon_log()[-2000:]}"
        assert served is True, served
        assert fds <= 32
        assert peak <= 16 * 1024


# ---- What one user's load costs the broker and the daemon ----------------------
# Each row: tests/system/broker_load.py puts its load on the broker as the
# stated user (mallory has no grant; alice is of the callers' group) while
# root's call is made again and again, from before the load to after the
# user has left: every one is answered within a second. Then what the user
# saw, and the descriptors and peak memory of the broker and the daemon,
# which must still be on the bus.

LOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "broker_load.py")
MIB = 1024 * 1024
NO_MEMORY = "11"


class RootWatch:
    """Root's call made again and again in a thread: the seconds each took,
    or how it failed. statuses: what the daemon may answer it."""

    def __init__(self, sb, statuses=(0,)):
        self.sb, self.statuses, self.results = sb, statuses, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            try:
                self.results.append(root_call_seconds(self.sb, self.statuses))
            except (AssertionError, KeyError, OSError, EOFError, TypeError, IndexError) as e:
                self.results.append(repr(e)[:80])
            self.stop.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=30)

    def calls_after(self, count, timeout=30):
        """Waits until count more calls have been made."""
        mark = len(self.results)
        assert wait_until(lambda: len(self.results) >= mark + count, timeout=timeout), self.results[mark:]

    def failures(self):
        return [r for r in self.results if not isinstance(r, float) or r >= 1.0]


def load_as(sb, user, kind):
    """Runs the load as user; returns what the user saw (its process then
    leaves when told)."""
    proc = sb.popen(as_user(user) + [sys.executable, LOAD, kind, UBUS_SOCKET], stdin=subprocess.PIPE)
    line = proc.stdout.readline()
    out = json.loads(line) if line.strip() else {"error": proc.stderr.read()[-500:]}
    return proc, out


def patterns_within_share(r):
    got = r["registered"]
    # One connection's 256, then the user's 1 MiB in patterns of 2 KB.
    return set(got) == {"0", NO_MEMORY} and sum(got.values()) == 32 * 4 * 800 and \
        256 < got["0"] <= MIB // 2000


# (name, user, load, what the user saw, broker's and daemon's peak KiB,
# what root's ping may be answered: while alice's 8 pings run, the daemon
# has no slot for a ninth and says so at once)
USER_LOADS = [
    ("nameless objects, then calls to none of them", "mallory", "objects",
     lambda r: r["added"] == {"0": 4096, NO_MEMORY: 248 * 512 - 4096} and set(r["calls"]) == {"4"},
     16 * 1024, 16 * 1024, (0,)),
    ("subscriptions of the daemon, then pings without a pause", "alice", "subscriptions",
     lambda r: r["subscribed"] == {"0": 1024, NO_MEMORY: 255 * 512 - 1024} and r["pings"] == {"0": 8},
     48 * 1024, 16 * 1024, (0, 11)),
    ("event patterns of 2 KB", "alice", "patterns", patterns_within_share, 16 * 1024, 16 * 1024, (0,)),
]


@pytest.mark.parametrize("name,user,kind,seen_ok,broker_kib,daemon_kib,root_statuses", USER_LOADS,
                         ids=[u[0] for u in USER_LOADS])
def test_user_load_leaves_root_served(net, name, user, kind, seen_ok, broker_kib, daemon_kib, root_statuses):
    sb0, a, r1, b, c = net
    with unprivileged(a) as sb, RootWatch(sb, root_statuses) as watch:
        watch.calls_after(1)
        proc, seen = load_as(sb, user, kind)
        during = len(watch.results)
        proc.stdin.close()
        proc.wait(timeout=30)
        # The user's connections are gone; root is still answered after that.
        watch.calls_after(3)
        watch.stop.set()
        daemon_alive = sb.daemon.poll() is None
        broker = broker_figures(sb)
        daemon = process_figures(sb.daemon.pid) if daemon_alive else (0, 0)
        slowest = max((r for r in watch.results if isinstance(r, float)), default=None)
        print(f"\n{name}: saw {str(seen)[:300]}; root's calls {len(watch.results)} ({during} during), "
              f"slowest {slowest}, failed {watch.failures()[:3]}; broker {broker[0]} descriptors, peak {broker[1]} KiB; "
              f"daemon {daemon[0]} descriptors, peak {daemon[1]} KiB")
        assert "ok" in seen, seen
        assert seen_ok(seen["ok"]), f"{name}: saw {seen}"
        assert watch.failures() == [], watch.results
        assert daemon_alive, sb.daemon_log()[-2000:]
        assert broker[0] <= 32 and broker[1] <= broker_kib
        assert daemon[0] <= 16 and daemon[1] <= daemon_kib
