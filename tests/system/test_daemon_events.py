"""The completion events "diagnosticsd.ping" and "diagnosticsd.tracert"
through the real broker and CLI: `ubus listen` in the sandbox sees one event
per run with its TR-181 result set, after the status file is in place."""
# ctest: SANITIZED
import json
import os
import pathlib
import shutil
import re
import subprocess
import threading

import pytest

from harness import Sandbox, Topology, shapes
from harness.paths import binary, require
from bus_watch import Listener, subscribed
from daemon_support import args, children_of, daemon_on, ping, wait_until

PING_STATUS = "/tmp/diagnostics/ping_status_file"
TRACE_STATUS = "/tmp/diagnostics/traceroute_status_file"
LOOP_DESTINATION = "203.0.113.9"   # r1 and r2 route it to each other

@pytest.fixture(scope="module")
def net():
    """a — r1 — r2 — s (three hops); a — r3 — c, where r3 never says
    time-exceeded, so a trace to c waits out its first hop."""
    with Topology() as topo:
        ch = shapes.chain(topo, far="s", routes=False)
        a, r1, r2, s = ch.near, ch.r1, ch.r2, ch.far
        r3, c = topo.add_router("r3"), topo.add_host("c")
        topo.add_link(a, r3, "198.51.100.12/30")
        topo.add_link(r3, c, "198.51.100.16/30")
        topo.add_routes()
        r3.silence_time_exceeded()
        loop = "203.0.113.0/24"
        a.run(["ip", "route", "add", loop, "via", r1.addrs4[0]])
        r1.run(["ip", "route", "add", loop, "via", r2.addrs4[0]])
        r2.run(["ip", "route", "add", loop, "via", r1.addrs4[1]])
        a.set_hosts({**ch.names(), "c.test": c.addr4})
        with daemon_on(a) as sb:
            yield sb, a, r1, r2, s, c


@pytest.fixture
def env(net):
    sb, a, r1, r2, s, c = net
    listener = Listener(sb, "diagnosticsd.*")
    yield net, listener
    listener.close()
    s.run(["nft", "flush", "ruleset"])
    wait_until(lambda: not children_of(sb.daemon.pid), timeout=60)


_traced = [None]


def tracert(sb, **values):
    # A request for the recorded host starts nothing: it would get the set of
    # the job before, not one of its own.
    assert values.get("host") != _traced[0], "the test would wait for an event that never comes"
    r = sb.ubus("call", "diagnosticsd", "tracert", args(**values), timeout=30)
    if r.returncode == 0:
        _traced[0] = values.get("host")
    return r


def other_spelling_of(s):
    return s.addr4 if _traced[0] == "s.test" else "s.test"


def ms_of(us):
    return (us + 500) // 1000


# ---- "ping" --------------------------------------------------------------------

PING_CASES = {
    # name: (prepare s, host, count, state, succ, fail)
    "answering": (None, "s.test", 3, "Complete", 3, 0),
    "rejecting": ("reject_echo", "s", 3, "Complete", 0, 3),
    "silent": ("silence_echo", "s", 3, "Complete", 0, 1),
    "unresolvable": (None, "nosuch.test", 2, "Error_CannotResolveHostName", 0, 0),
    "count_0": (None, "s", 0, "Error_Other", 0, 0),
}


@pytest.mark.parametrize("case", list(PING_CASES), ids=list(PING_CASES))
def test_ping_event(env, case):
    (sb, a, r1, r2, s, c), listener = env
    prepare, host, count, state, succ, fail = PING_CASES[case]
    host = s.addr4 if host == "s" else host
    if prepare:
        getattr(s, prepare)()
    assert ping(sb, host=host, count=count, size=24).returncode == 0
    event = listener.next()
    assert event["name"] == "diagnosticsd.ping"
    data = event["data"]
    assert data["DiagnosticsState"] == state
    assert data["Host"] == host
    assert (data["NumberOfRepetitions"], data["DataBlockSize"]) == (count, 24)
    assert (data["SuccessCount"], data["FailureCount"]) == (succ, fail)
    names = ("Minimum", "Average", "Maximum")
    detailed = [data[f"{n}ResponseTimeDetailed"] for n in names]
    whole = [data[f"{n}ResponseTime"] for n in names]
    if succ:
        assert 0 < detailed[0] <= detailed[1] <= detailed[2], data
        assert whole == [ms_of(us) for us in detailed], data
    else:
        assert detailed == [0, 0, 0] and whole == [0, 0, 0], data
    # The line of this run was in place when the event arrived.
    assert event["file"] == sb.read(PING_STATUS)
    assert f" host:{host} succ_count:{succ} fail_count:{fail} " in event["file"]


def test_refused_call_sends_no_event(env):
    (sb, *_), listener = env
    assert ping(sb, count=2).returncode != 0
    listener.sync()   # the marker is the next thing to arrive: nothing came before it
    assert listener.events.empty()


def iputils_rtts_us(sb, address):
    r = sb.run(["ping", "-n", "-q", "-c", "5", "-i", "0.2", address])
    mn, avg, mx = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/", r.stdout).groups()
    return float(mn) * 1000, float(mx) * 1000


def test_ping_times_are_measured_on_the_path(env):
    """Against iputils ping over the same three hops, with a generous bound:
    neither a constant nor a figure from another clock passes."""
    (sb, a, r1, r2, s, c), listener = env
    assert ping(sb, host=s.addr4, count=5).returncode == 0
    data = listener.next()["data"]
    lo, hi = iputils_rtts_us(sb, s.addr4)
    assert data["MinimumResponseTimeDetailed"] >= lo / 20, (data, lo, hi)
    assert data["MinimumResponseTimeDetailed"] <= hi * 50 + 50000, (data, lo, hi)


def test_listener_reading_the_file_on_each_event_sees_its_line(env):
    """The file of a run is in place when its event is sent. Each event is read
    before the next run, which would replace the file."""
    (sb, a, r1, r2, s, c), listener = env
    runs = [(s.addr4, 1), ("s.test", 2), ("nosuch.test", 1), (r1.addrs4[0], 3), (s.addr4, 0)]
    for host, count in runs:
        assert ping(sb, host=host, count=count).returncode == 0
        event = listener.next()
        data = event["data"]
        assert data["Host"] == host and data["NumberOfRepetitions"] == count
        assert (f"host:{host} succ_count:{data['SuccessCount']} "
                f"fail_count:{data['FailureCount']} repeat:0 \n") in event["file"], event


# ---- "tracert" -----------------------------------------------------------------

def next_trace(listener, timeout=90):
    event = listener.next(timeout)
    assert event["name"] == "diagnosticsd.tracert", event
    return event


def test_three_hop_chain(env):
    (sb, a, r1, r2, s, c), listener = env
    assert tracert(sb, host="s.test", timeout=1).returncode == 0
    event = next_trace(listener)
    data = event["data"]
    assert data["DiagnosticsState"] == "Complete"
    assert data["Host"] == "s.test"
    assert data["ResponseTime"] >= 0
    assert data["RouteHopsNumberOfEntries"] == 3
    hops = data["RouteHops"]
    assert [(h["Host"], h["HostAddress"], h["ErrorCode"]) for h in hops] == [
        ("r1.test", r1.addrs4[0], 0), ("r2.test", r2.addrs4[0], 0), ("s.test", s.addr4, 3)]
    assert all(re.fullmatch(r"(\d+,)*\d+", h["RTTimes"]) for h in hops), hops
    # Read on arrival: the file of this trace, its hop lines included.
    assert event["file"] == sb.read(TRACE_STATUS)
    assert event["file"].startswith("state:Complete numOfHops:3 Host:s.test ")
    assert event["file"].count("\n") == 4


def test_hop_limit_keeps_the_path_out_of_the_set(env):
    (sb, a, r1, r2, s, c), listener = env
    assert tracert(sb, host=LOOP_DESTINATION, timeout=1).returncode == 0
    event = next_trace(listener)
    data = event["data"]
    assert data["DiagnosticsState"] == "Error_MaxHopCountExceeded"
    assert (data["RouteHopsNumberOfEntries"], data["RouteHops"], data["ResponseTime"]) == (0, [], 0)
    # The file keeps its own rule: the first line alone.
    assert event["file"].startswith("state:Error_MaxHopCountExceeded numOfHops:15 ")
    assert event["file"].count("\n") == 1


def test_unresolvable_host(env):
    (sb, *_), listener = env
    assert tracert(sb, host="nosuch.test", timeout=1).returncode == 0
    data = next_trace(listener)["data"]
    assert data["DiagnosticsState"] == "Error_CannotResolveHostName"
    assert data["Host"] == "nosuch.test"
    assert data["RouteHopsNumberOfEntries"] == 0 and data["RouteHops"] == []


def start_long_job(sb, c):
    assert tracert(sb, host="c.test", timeout=3).returncode == 0
    kids = wait_until(lambda: children_of(sb.daemon.pid), timeout=5)
    assert len(kids) == 1, kids
    return next(iter(kids))


def test_replaced_job_is_canceled_before_the_new_result(env):
    (sb, a, r1, r2, s, c), listener = env
    start_long_job(sb, c)
    assert tracert(sb, host=s.addr4, timeout=1).returncode == 0
    first, second = next_trace(listener)["data"], next_trace(listener)["data"]
    assert (first["DiagnosticsState"], first["Host"]) == ("Canceled", "c.test")
    assert first["RouteHops"] == []
    assert (second["DiagnosticsState"], second["Host"]) == ("Complete", s.addr4)


def test_child_killed_from_outside(env):
    (sb, a, r1, r2, s, c), listener = env
    child = start_long_job(sb, c)
    sb.run(["kill", "-KILL", str(child)])
    data = next_trace(listener)["data"]
    assert (data["DiagnosticsState"], data["Host"]) == ("Error_Internal", "c.test")
    assert data["RouteHopsNumberOfEntries"] == 0 and data["RouteHops"] == []
    # The daemon goes on serving.
    assert tracert(sb, host="s.test", timeout=1).returncode == 0
    assert next_trace(listener)["data"]["DiagnosticsState"] == "Complete"


def test_a_result_that_was_not_recorded_says_so(env):
    """Without the status directory both runs are still announced, saying
    that their file was not written; the ping's caller hears a failure."""
    (sb, a, r1, r2, s, c), listener = env
    sb.run("mv /tmp/diagnostics /tmp/diagnostics.away")
    try:
        r = ping(sb, host=s.addr4, count=1)
        assert r.returncode != 0 and "(System error)" in r.stderr, r.stdout + r.stderr
        data = listener.next()["data"]
        assert (data["SuccessCount"], data["StatusFileWritten"]) == (1, False), data
        assert tracert(sb, host=other_spelling_of(s), timeout=1).returncode == 0
        data = next_trace(listener)["data"]
        assert (data["DiagnosticsState"], data["StatusFileWritten"]) == ("Complete", False), data
    finally:
        sb.run("mv /tmp/diagnostics.away /tmp/diagnostics")
    assert ping(sb, host=s.addr4, count=1).returncode == 0
    assert listener.next()["data"]["StatusFileWritten"] is True


# ---- the CLI's patterns ----------------------------------------------------------

@pytest.mark.parametrize("patterns", [(), ("diagnosticsd.*",),
                                      ("diagnosticsd.ping", "diagnosticsd.tracert")],
                         ids=["all", "prefix", "names"])
def test_listen_patterns_match_both_events(net, patterns):
    sb, a, r1, r2, s, c = net
    wait_until(lambda: not children_of(sb.daemon.pid), timeout=60)
    listener = Listener(sb, *patterns)
    try:
        assert ping(sb, host=s.addr4, count=1).returncode == 0
        assert tracert(sb, host=other_spelling_of(s), timeout=2).returncode == 0
        names = [listener.next(60)["name"] for _ in range(2)]
        assert names == ["diagnosticsd.ping", "diagnosticsd.tracert"]
    finally:
        listener.close()


# ---- subscribers of the object ---------------------------------------------------

def test_subscribers_are_notified_with_the_event_payloads(env):
    (sb, a, r1, r2, s, c), listener = env
    sub = subscribed(sb, listener)
    try:
        assert ping(sb, host=s.addr4, count=2).returncode == 0
        assert tracert(sb, host=other_spelling_of(s), timeout=1).returncode == 0
        events = [listener.next(60) for _ in range(2)]
        # The completion notifications; the progress of each run comes before them.
        notes = []
        while len(notes) < 2:
            note = sub.notes.get(timeout=60)
            if note[0] not in ("ping.probe", "tracert.hop"):
                notes.append(note)
        assert [n for n, _ in notes] == ["ping", "tracert"]
        assert [d for _, d in notes] == [e["data"] for e in events]
        assert notes[1][1]["RouteHopsNumberOfEntries"] == 3
    finally:
        sub.close()


def test_no_notification_without_subscribers(env):
    """The daemon sends no NOTIFY while nobody subscribes: a monitor of the
    broker sees the call and the event of the run, and no notification that
    the daemon sent."""
    (sb, a, r1, r2, s, c), listener = env
    mon = sb.popen([require(binary("ubus")), "monitor", "-m", "notify", "-m", "invoke"],
                   stdin=subprocess.DEVNULL)
    lines = []
    threading.Thread(target=lambda: lines.extend(mon.stdout), daemon=True).start()
    try:
        # The markers' deliveries show once the monitor is registered.
        wait_until(lambda: listener.sync() or lines, timeout=10)
        assert ping(sb, host=s.addr4, count=1).returncode == 0
        assert listener.next()["name"] == "diagnosticsd.ping"
        # The monitor shows messages in the broker's order: once it has shown
        # a marker sent after the run, it has shown everything of the run.
        assert sb.ubus("send", "diagnosticsd.marker", json.dumps({"n": "after-run"})).returncode == 0
        assert wait_until(lambda: '"after-run"' in "".join(lines), timeout=30)
    finally:
        mon.terminate()
        mon.wait(timeout=10)
    out = "".join(lines)
    assert '"method":"ping"' in out, out
    assert not [l for l in lines if l.startswith("<-") and " notify:" in l], out


# ---- the packaged access rules -------------------------------------------------

ACL = pathlib.Path(__file__).resolve().parents[2] / "packaging/openwrt/diagnosticsd/files/diagnosticsd.acl.json"
MEMBER_ID = 64123


def test_member_of_the_callers_group_hears_both_events():
    """A non-root listener whose primary group is "diagnostics", on a broker
    that reads the packaged ACL file."""
    with Topology() as topo:
        a = topo.add_host("a")
        with Sandbox(a) as sb:
            # Inside the sandbox's own /tmp; the account exists only in its
            # mount namespace.
            os.makedirs(sb.path("/tmp/acl.d"))
            shutil.copy(ACL, sb.path("/tmp/acl.d/diagnosticsd.json"))
            os.chmod(sb.path("/tmp/acl.d/diagnosticsd.json"), 0o644)
            for name, line in (("passwd", f"diaglisten:x:{MEMBER_ID}:{MEMBER_ID}::/:/usr/sbin/nologin\n"),
                               ("group", f"diagnostics:x:{MEMBER_ID}:\n")):
                sb.write(f"/tmp/{name}", pathlib.Path(f"/etc/{name}").read_text() + line)
                sb.run(["mount", "--bind", f"/tmp/{name}", f"/etc/{name}"])
            sb.start_ubusd(args=("-A", "/tmp/acl.d"))
            sb.start_daemon()
            member = ("setpriv", f"--reuid={MEMBER_ID}", f"--regid={MEMBER_ID}", "--clear-groups")
            listener = Listener(sb, "diagnosticsd.*", as_user=member)
            try:
                assert ping(sb, host="127.0.0.1", count=1).returncode == 0
                assert sb.ubus("call", "diagnosticsd", "tracert",
                               args(host="127.0.0.1", timeout=1)).returncode == 0
                got = [listener.next(60) for _ in range(2)]
                assert [(e["name"], e["data"]["DiagnosticsState"]) for e in got] == [
                    ("diagnosticsd.ping", "Complete"), ("diagnosticsd.tracert", "Complete")]
            finally:
                listener.close()
