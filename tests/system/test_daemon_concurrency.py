"""The daemon keeps answering while pings run on its loop: other calls are
served at once, several pings run side by side with their own counts, the
bound on running pings makes the next one wait and a full waiting list
refuses the next one with its code, and SIGTERM ends
every running ping with its file, its event and its reply."""
# ctest: SANITIZED
# Its long ping runs for 20 s.
# ctest: TIMEOUT 120
import json
import re
import signal
import time

import pytest

from harness import Topology
from harness.paths import binary, require
from bus_watch import Listener, PING_STATUS, subscribed
from daemon_support import daemon_on, wait_until

# The pings that may run at once and wait (README), and the status of the
# call beyond the waiting list.
PING_BOUND = 32
WAITING_BOUND = 64
BUSY_STATUS = 11  # UBUS_STATUS_NO_MEMORY, as README documents it for this case
# Far below the 60 s a loop held by the long ping would make them wait; what
# the calls take is in the assertion messages.
PROMPT = 10.0


def line(state, host, succ, fail):
    return f"state:{state} host:{host} succ_count:{succ} fail_count:{fail} repeat:0 \n"


@pytest.fixture(scope="module")
def net():
    """a - r1 - {b answers, c rejects}."""
    with Topology() as topo:
        a = topo.add_host("a")
        r1 = topo.add_router("r1")
        b, c = topo.add_host("b"), topo.add_host("c")
        topo.add_link(a, r1, "198.51.100.0/30")
        topo.add_link(r1, b, "198.51.100.4/30")
        topo.add_link(r1, c, "198.51.100.8/30")
        topo.add_routes()
        c.reject_echo()
        # One name per concurrent run, so that each run's notifications tell it apart.
        a.set_hosts({"b.test": b.addr4, "c.test": c.addr4,
                     **{f"b{i}.test": b.addr4 for i in range(PING_BOUND + 1)}})
        yield topo, a, r1, b, c


def call_in_background(sb, method, **values):
    """`ubus call` that the test does not wait for; its time limit is the
    CLI's own, beyond any run here."""
    return sb.popen([require(binary("ubus")), "-t", "120", "call", "diagnosticsd", method,
                     json.dumps(values)])


def timed(sb, *args):
    start = time.monotonic()
    r = sb.ubus(*args, timeout=120)
    return r, time.monotonic() - start


def events_by_host(listener, n):
    out = {}
    for _ in range(n):
        data = listener.next(120)["data"]
        out.setdefault(data["Host"], []).append(data)
    return out


def running_pings_seen(sub, hosts):
    """Waits until a probe of each host was notified as answered."""
    pending = set(hosts)
    while pending:
        kind, data = sub.notes.get(timeout=60)
        if kind == "ping.probe":
            pending.discard(data["Host"])


def test_other_calls_are_served_while_long_pings_run(net):
    topo, a, r1, b, c = net
    with daemon_on(a) as sb, Listener(sb, "diagnosticsd.*") as listener:
        with subscribed(sb, listener) as sub:
            # 20 s: far longer than the calls below and the 4 s ping after them.
            long_ping = call_in_background(sb, "ping", host=b.addr4, count=20, timeout=1000000)
            running_pings_seen(sub, [b.addr4])

            listed, t_list = timed(sb, "-v", "list")
            assert listed.returncode == 0 and '"ping"' in listed.stdout, listed
            traced, t_trace = timed(sb, "call", "diagnosticsd", "tracert",
                                    json.dumps({"host": r1.addrs4[0], "timeout": 1}))
            assert traced.returncode == 0, traced
            pinged, t_ping = timed(sb, "call", "diagnosticsd", "ping",
                                   json.dumps({"host": "b.test", "count": 1}))
            assert pinged.returncode == 0, pinged
            # A second long ping, to a host that rejects every probe.
            other = call_in_background(sb, "ping", host=c.addr4, count=4, timeout=1000000)
            assert max(t_list, t_trace, t_ping) < PROMPT, (t_list, t_trace, t_ping)

            # The one-probe ping ended before the long one, with its own count.
            first = listener.next(60)
            while first["name"] != "diagnosticsd.ping":
                first = listener.next(60)
            assert (first["data"]["Host"], first["data"]["SuccessCount"],
                    first["data"]["FailureCount"]) == ("b.test", 1, 0), first
            assert first["file"] == line("Success", "b.test", 1, 0)
            assert long_ping.poll() is None
            pings = []
            while len(pings) < 2:
                event = listener.next(120)
                if event["name"] == "diagnosticsd.ping":
                    pings.append(event)
            assert [(e["data"]["Host"], e["data"]["SuccessCount"], e["data"]["FailureCount"])
                    for e in pings] == [(c.addr4, 0, 4), (b.addr4, 20, 0)], pings
            # Each writes the file when it ends: it holds the last that ended.
            assert [e["file"] for e in pings] == [line("Failed", c.addr4, 0, 4),
                                                  line("Success", b.addr4, 20, 0)]
            assert long_ping.wait(30) == 0 and other.wait(30) == 0


def test_pings_beyond_the_running_bound_wait_their_turn(net):
    topo, a, r1, b, c = net
    with daemon_on(a) as sb, Listener(sb, "diagnosticsd.ping") as listener:
        with subscribed(sb, listener) as sub:
            hosts = [f"b{i}.test" for i in range(PING_BOUND)]
            running = [call_in_background(sb, "ping", host=h, count=3, timeout=1000000) for h in hosts]
            # Every one of them has sent a probe: all are running.
            running_pings_seen(sub, hosts)
            # The next one waits for a slot, then runs: it is not refused.
            waiting = call_in_background(sb, "ping", host="c.test", count=1)
            got = events_by_host(listener, PING_BOUND + 1)
            assert waiting.wait(60) == 0
            assert got["c.test"][0]["FailureCount"] == 1
            assert all(d["SuccessCount"] == 3 for h, v in got.items() if h != "c.test" for d in v), got
            assert all(p.wait(30) == 0 for p in running)


def test_the_ping_beyond_the_waiting_list_is_refused(net):
    topo, a, r1, b, c = net
    with daemon_on(a) as sb, Listener(sb, "diagnosticsd.ping") as listener:
        # Each of these runs a minute unless the daemon stops: the list fills.
        admitted = [call_in_background(sb, "ping", host=b.addr4, count=60, timeout=1000000)
                    for _ in range(PING_BOUND + WAITING_BOUND)]
        assert wait_until(lambda: sb.daemon_log().count("entered ping diagnostics") == len(admitted),
                          timeout=60), sb.daemon_log()[-2000:]
        refused, _ = timed(sb, "call", "diagnosticsd", "ping", json.dumps({"host": c.addr4, "count": 1}))
        assert refused.returncode == 256 - BUSY_STATUS, refused
        # The admitted ones are answered when the daemon stops: each with its own set.
        sb.daemon.send_signal(signal.SIGTERM)
        assert sb.daemon.wait(30) == 0
        assert [p.wait(30) for p in admitted] == [0] * len(admitted)
        got = [listener.next(30)["data"] for _ in admitted]
        states = sorted({d["DiagnosticsState"] for d in got})
        assert states == ["Canceled", "Complete"], states
        assert sum(d["DiagnosticsState"] == "Complete" for d in got) == PING_BOUND
        assert c.addr4 not in {d["Host"] for d in got}


def test_twenty_callers_at_once_all_run_side_by_side(net):
    topo, a, r1, b, c = net
    with daemon_on(a) as sb, Listener(sb, "diagnosticsd.ping") as listener:
        start = time.monotonic()
        one = call_in_background(sb, "ping", host="b.test", count=5, timeout=100000)
        assert one.wait(30) == 0
        alone = time.monotonic() - start
        listener.next(30)
        hosts = [f"b{i}.test" for i in range(20)]
        start = time.monotonic()
        callers = [call_in_background(sb, "ping", host=h, count=5, timeout=100000) for h in hosts]
        assert [p.wait(60) for p in callers] == [0] * 20
        together = time.monotonic() - start
        got = events_by_host(listener, 20)
        assert sorted(got) == sorted(hosts)
        assert all(d["SuccessCount"] == 5 for v in got.values() for d in v), got
        # Side by side, not in turns of the running bound; a start-up margin
        # of half a run covers twenty CLI processes on a loaded machine.
        assert together < 1.5 * alone + 1.0, (together, alone)


def test_sigterm_ends_every_running_ping_with_its_file_event_and_reply(net):
    topo, a, r1, b, c = net
    hosts = [b.addr4, "b0.test", r1.addrs4[0]]
    with daemon_on(a) as sb, Listener(sb, "diagnosticsd.ping") as listener:
        with subscribed(sb, listener) as sub:
            callers = [call_in_background(sb, "ping", host=h, count=60, timeout=1000000) for h in hosts]
            running_pings_seen(sub, hosts)
            started = time.monotonic()
            sb.daemon.send_signal(signal.SIGTERM)
            assert sb.daemon.wait(30) == 0
            # Ended at the current probe, not after the 60 s of the runs.
            assert time.monotonic() - started < 30
            assert [p.wait(30) for p in callers] == [0, 0, 0]
            got = events_by_host(listener, 3)
            assert sorted(got) == sorted(hosts), got
            for host, (data,) in got.items():
                assert 1 <= data["SuccessCount"] < 60 and data["FailureCount"] == 0, data
                assert data["DiagnosticsState"] == "Complete"
            # The file holds one of them, as measured.
            text = sb.read(PING_STATUS)
            m = re.fullmatch(r"state:Success host:(\S+) succ_count:(\d+) fail_count:0 repeat:0 \n", text)
            assert m and m.group(1) in got and int(m.group(2)) == got[m.group(1)][0]["SuccessCount"], text
