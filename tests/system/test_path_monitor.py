"""X_DIAGNOSTICSD_PathMonitor on "diagnosticsd.tr181": the live path monitor
against Debian's mtr (same hops and addresses, ICMP and UDP; loss at a
destination that drops one probe in four), a middle router that limits its
time-exceeded answers, the cycle notifications' spacing on 15 hops with
silent routers, Cancel, bad input, and runs at once keeping their counts."""
# ctest: TIMEOUT 420
# ctest: SANITIZED
import json
import os
import queue
import random
import shutil
import signal
import subprocess
import threading
import time

import pytest

from harness import Topology
from harness.chains import chain
from harness.delay import delay_link
from harness.paths import binary, require
from daemon_support import daemon_on

OBJECT = "diagnosticsd.tr181"
METHOD = "X_DIAGNOSTICSD_PathMonitor"
CYCLE = METHOD + ".cycle"
INVALID = 256 - 2


def call(sb, timeout=120, method=METHOD, **values):
    r = sb.ubus("-t", str(timeout), "call", OBJECT, method, json.dumps(values), timeout=timeout + 10)
    data = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None
    return r.returncode, data


def call_in_background(sb, method=METHOD, **values):
    return sb.popen([require(binary("ubus")), "-t", "300", "call", OBJECT, method, json.dumps(values)],
                    stdin=subprocess.DEVNULL)


def finished(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return json.loads(out)


class Notes:
    """`ubus subscribe diagnosticsd.tr181`: (type, data, arrival) as they come.
    Ready once it has heard a run of its own, so nothing later is missed."""

    def __init__(self, sb, warm_up_host):
        self.q = queue.Queue()
        self.proc = sb.popen([require(binary("ubus")), "subscribe", OBJECT], stdin=subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()
        for _ in range(100):
            rc, r = call(sb, Host=warm_up_host, Cycles=1, MaxHopCount=1, Timeout=200, Interval=100)
            assert rc == 0, r
            try:
                while True:
                    kind, data, _ = self.q.get(timeout=0.5)
                    if data.get("X_DIAGNOSTICSD_RunID") == r["X_DIAGNOSTICSD_RunID"] and kind == METHOD:
                        self.last_warm_up = r["X_DIAGNOSTICSD_RunID"]
                        return
            except queue.Empty:
                assert self.proc.poll() is None, "the subscriber ended"
        raise AssertionError("the subscriber never heard the daemon")

    def _pump(self):
        for line in self.proc.stdout:
            kind, data = next(iter(json.loads(line).items()))
            self.q.put((kind, data, time.monotonic()))

    def cycles_of(self, run_id, count, timeout=120):
        """The run's first `count` cycle notifications, with their arrival."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            kind, data, at = self.q.get(timeout=max(0.1, deadline - time.monotonic()))
            if kind == CYCLE and data["X_DIAGNOSTICSD_RunID"] == run_id:
                out.append((data, at))
        return out

    def close(self):
        self.proc.kill()
        self.proc.wait()


def mtr_hops(host, family, target, cycles, udp=False, interval="0.2"):
    """mtr's report: per hop (address or "", lost probes, sent)."""
    cmd = ["mtr", f"-{family}", "-r", "-n", "-j", "-c", str(cycles), "-i", interval, target]
    if udp:
        cmd.insert(1, "-u")
    report = json.loads(host.run(cmd, timeout=180).stdout)["report"]
    return [("" if h["host"] == "???" else h["host"], round(h["Loss%"] * h["Snt"] / 100), h["Snt"])
            for h in report["hubs"]]


def lost(hop):
    return hop["Sent"] - hop["Received"]


@pytest.mark.parametrize("protocol", ["ICMP", "UDP"])
@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("seed", [3, 23])
def test_same_hops_and_addresses_as_mtr(family, protocol, seed):
    rng = random.Random(seed * 100 + family * 10 + (protocol == "UDP"))
    routers = rng.randint(1, 5)
    with Topology() as topo:
        ch = chain(topo, routers=routers, v4=family == 4, v6=family == 6, names=False)
        silent = [r for r in ch.routers if rng.random() < 0.3]
        for r in silent:
            r.silence_time_exceeded()
        target = ch.target(family)
        theirs = mtr_hops(ch.client, family, target, 3, udp=protocol == "UDP")
        with daemon_on(ch.client) as sb:
            rc, ours = call(sb, Host=target, Protocol=protocol, Cycles=3, Interval=200, Timeout=1000)
        assert rc == 0 and ours["Status"] == "Complete", ours
        assert ours["Protocol"] == protocol and ours["Cycles"] == 3
        expected = ["" if r in silent else a for r, a in zip(ch.routers, ch.hops(family))] + [target]
        assert [h["HostAddress"] for h in ours["Hops"]] == [a for a, _, _ in theirs] == expected, (ours, theirs)
        for hop, (address, _, _) in zip(ours["Hops"], theirs):
            assert hop["Sent"] == 3 and hop["Received"] == (0 if address == "" else 3), hop
            assert hop["HostAddresses"] == ([address] if address else []), hop


DROP_ONE_IN_FOUR = """
table inet quarter {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request numgen inc mod 4 3 drop
    icmpv6 type echo-request numgen inc mod 4 3 drop
  }
}
"""


@pytest.fixture(scope="module")
def two_routers():
    with Topology() as topo:
        ch = chain(topo, routers=2)
        with daemon_on(ch.client) as sb:
            yield ch, sb


@pytest.fixture(autouse=True)
def clean_rules(request):
    yield
    if "two_routers" in request.fixturenames:
        ch, _ = request.getfixturevalue("two_routers")
        for node in ch.routers + [ch.server]:
            node.run(["nft", "flush", "ruleset"])


@pytest.mark.parametrize("family", [4, 6])
def test_loss_at_a_destination_that_drops_one_in_four_is_mtrs(two_routers, family):
    ch, sb = two_routers
    target = ch.target(family)
    ch.server.nft(DROP_ONE_IN_FOUR)
    theirs = mtr_hops(ch.client, family, target, 12)
    ch.server.run(["nft", "flush", "ruleset"])
    ch.server.nft(DROP_ONE_IN_FOUR)
    rc, ours = call(sb, Host=target, Cycles=12, Interval=200, Timeout=1000)
    assert rc == 0 and ours["Status"] == "Complete", ours
    hops = ours["Hops"]
    assert [h["HostAddress"] for h in hops] == ch.hops(family), ours
    assert [lost(h) for h in hops[:-1]] == [0, 0], ours
    assert [l for _, l, _ in theirs[:-1]] == [0, 0], theirs
    assert abs(lost(hops[-1]) - theirs[-1][1]) <= 1, (ours, theirs)
    assert 2 <= lost(hops[-1]) <= 4, ours
    assert hops[-1]["Loss"] == pytest.approx(100 * lost(hops[-1]) / hops[-1]["Sent"])


RATE_LIMITED = """
table inet slow {
  chain output {
    type filter hook output priority 0;
    icmp type time-exceeded limit rate over 2/second burst 1 packets drop
  }
}
"""


def test_a_router_that_limits_its_answers_shows_loss_at_its_hop_only(two_routers):
    ch, sb = two_routers
    ch.routers[1].nft(RATE_LIMITED)
    rc, ours = call(sb, Host=ch.target(4), Cycles=20, Interval=100, Timeout=1000)
    assert rc == 0 and ours["Status"] == "Complete", ours
    hops = ours["Hops"]
    assert [h["HostAddress"] for h in hops] == ch.hops(4), ours
    assert lost(hops[0]) == 0 and lost(hops[2]) == 0, ours
    # About 2 of the 10 answers a second get through.
    assert 8 <= lost(hops[1]) <= 17, ours
    assert hops[1]["Received"] > 0


def test_a_canceled_run_answers_with_what_it_measured(two_routers):
    ch, sb = two_routers
    notes = Notes(sb, ch.target(4))
    try:
        caller = call_in_background(sb, Host=ch.target(4), Cycles=100, Interval=200, Timeout=1000)
        run_id = notes.last_warm_up + 1
        (first, _), = notes.cycles_of(run_id, 1)
        assert first["Cycle"] == 1 and [h["HopNumber"] for h in first["Hops"]] == [1, 2, 3], first
        notes.cycles_of(run_id, 2)
        rc, _ = call(sb, method="Cancel", RunID=run_id)
        assert rc == 0
        result = finished(caller, timeout=30)
    finally:
        notes.close()
    assert result["Status"] == "Canceled" and result["X_DIAGNOSTICSD_RunID"] == run_id, result
    assert 2 <= result["Cycles"] < 100, result
    assert [h["HostAddress"] for h in result["Hops"]] == ch.hops(4)
    # The cycles that were over, each probed hop by hop.
    assert all(h["Sent"] == h["Received"] == result["Cycles"] for h in result["Hops"]), result
    assert call(sb, method="Cancel", RunID=run_id)[0] == 256 - 4  # over: not found


def test_sigterm_answers_a_running_monitor_with_what_it_measured(two_routers):
    ch, _ = two_routers
    # A daemon of its own, on a bus of its own, to be ended.
    with daemon_on(ch.client) as sb:
        notes = Notes(sb, ch.target(4))
        try:
            caller = call_in_background(sb, Host=ch.target(4), Cycles=100, Interval=200, Timeout=1000)
            notes.cycles_of(notes.last_warm_up + 1, 2)
            os.kill(sb.daemon.pid, signal.SIGTERM)
            assert sb.daemon.wait(timeout=20) == 0
            result = finished(caller, timeout=20)
        finally:
            notes.close()
    assert result["Status"] == "Canceled" and 2 <= result["Cycles"] < 100, result
    assert [h["Sent"] for h in result["Hops"]] == [result["Cycles"]] * 3, result


def test_two_monitors_and_a_ping_keep_their_own_counts(two_routers):
    ch, sb = two_routers
    first = call_in_background(sb, Host=ch.target(4), Cycles=15, Interval=100, Timeout=1000)
    second = call_in_background(sb, Host=ch.target(4), Protocol="UDP", Cycles=10, Interval=150, Timeout=1000)
    rc, ping = call(sb, method="IPPing", Host=ch.target(4), NumberOfRepetitions=10, Timeout=1000)
    a, b = finished(first), finished(second)
    assert rc == 0 and ping["SuccessCount"] == 10 and ping["FailureCount"] == 0, ping
    for result, cycles in ((a, 15), (b, 10)):
        assert result["Status"] == "Complete" and result["Cycles"] == cycles, result
        assert [h["HostAddress"] for h in result["Hops"]] == ch.hops(4), result
        assert [(h["Sent"], h["Received"]) for h in result["Hops"]] == [(cycles, cycles)] * 3, result
    assert a["X_DIAGNOSTICSD_RunID"] != b["X_DIAGNOSTICSD_RunID"]
    # Kept, like every run's set, for a caller that missed it.
    rc, again = call(sb, method="X_DIAGNOSTICSD_Result", RunID=a["X_DIAGNOSTICSD_RunID"])
    assert rc == 0 and again == a, again


@pytest.mark.parametrize("values", [
    {},
    {"Host": ""},
    {"Host": "server.test", "Cycles": 0},
    {"Host": "server.test", "Cycles": 1001},
    {"Host": "server.test", "Cycles": "3"},
    {"Host": "server.test", "Interval": 99},
    {"Host": "server.test", "Timeout": 60001},
    {"Host": "server.test", "MaxHopCount": 65},
    {"Host": "server.test", "MaxHopCount": 0},
    {"Host": "server.test", "DSCP": 64},
    {"Host": "server.test", "DataBlockSize": 0},
    {"Host": "server.test", "Protocol": "TCP"},
    {"Host": "server.test", "ProtocolVersion": "IPv5"},
    {"Host": "server.test", "Interface": "nosuchdev0"},
])
def test_bad_input_is_refused(two_routers, values):
    _, sb = two_routers
    rc, _ = call(sb, **values)
    assert rc == INVALID


def test_a_name_that_does_not_resolve(two_routers):
    _, sb = two_routers
    rc, result = call(sb, Host="nosuchhost.invalid", Cycles=1)
    assert rc == 0 and result["Status"] == "Error_CannotResolveHostName", result
    assert result["Hops"] == [] and result["Cycles"] == 0


def test_no_route_to_the_host(two_routers):
    ch, sb = two_routers
    target = "203.0.113.99"
    # Through r1, which has no route: it says so for every probe.
    r1 = ch.links[0].addr4(ch.routers[0])
    rc, result = call(sb, Host=target, Cycles=3, Interval=100, Timeout=500)
    assert rc == 0 and result["Status"] == "Error_NoRouteToHost", result
    assert [(h["HostAddress"], h["Received"]) for h in result["Hops"]] == [(r1, 3)], result
    # Without the client's default route the first probe cannot leave.
    ch.client.run(["ip", "-4", "route", "del", "default"])
    try:
        rc, result = call(sb, Host=target, Cycles=3, Interval=100, Timeout=500)
    finally:
        ch.client.run(["ip", "-4", "route", "replace", "default", "via", r1])
    assert rc == 0 and result["Status"] == "Error_NoRouteToHost", result
    assert result["Hops"] == [] and result["Cycles"] == 0, result


def test_fifteen_hops_a_second_apart_however_many_routers_are_silent():
    with Topology() as topo:
        ch = chain(topo, routers=14, v6=False)
        silent = ch.routers[2:12:2]
        for r in silent:
            r.silence_time_exceeded()
        with daemon_on(ch.client) as sb:
            notes = Notes(sb, ch.target(4))
            try:
                started = time.monotonic()
                caller = call_in_background(sb, Host="server.test", Cycles=5, Interval=1000, Timeout=3000)
                run_id = notes.last_warm_up + 1
                cycles = notes.cycles_of(run_id, 5)
                result = finished(caller)
            finally:
                notes.close()
    assert result["Status"] == "Complete", result
    hops = result["Hops"]
    assert len(hops) == 15 and hops[-1]["HostAddress"] == ch.target(4), result
    assert [h["Received"] for h in hops] == [0 if r in silent else 5 for r in ch.routers] + [5], result
    # Names from the client's hosts file stand for the addresses.
    assert hops[0]["Host"] == "r1.test" and hops[-1]["Host"] == "server.test", hops
    assert [c["Cycle"] for c, _ in cycles] == [1, 2, 3, 4, 5]
    # One probe at a time would need five waits of 3 s per cycle; in flight
    # together, each cycle is over 3 s after it began, one a second.
    gaps = [b - a for (_, a), (_, b) in zip(cycles, cycles[1:])]
    assert all(0.5 < g < 2.5 for g in gaps), gaps
    assert cycles[0][1] - started < 3 + 2.5, cycles[0][1] - started
    # The table after cycle k holds exactly cycles 1..k.
    assert all(len(c["Hops"]) == 15 and all(h["Sent"] == c["Cycle"] for h in c["Hops"]) for c, _ in cycles)


@pytest.mark.skipif(not (shutil.which("vde_switch") and shutil.which("wirefilter")), reason="needs Debian's vde2")
def test_a_delayed_link_shows_in_the_times_behind_it():
    with Topology() as topo:
        ch = chain(topo, routers=2, v6=False)
        # 20 ms each way, uniformly within 5 ms: a round trip of 40 ms,
        # give or take 10, with a deviation of about 4 ms.
        delay_link(ch.routers[1], ch.links[2], 20, 5)
        target = ch.target(4)
        # Neighbours resolved (across the delay) before anything is timed.
        ch.client.run(["ping", "-c", "2", "-i", "0.2", target])
        with daemon_on(ch.client) as sb:
            rc, ours = call(sb, Host=target, Cycles=20, Interval=100, Timeout=1000)
        theirs = json.loads(ch.client.run(["mtr", "-r", "-n", "-j", "-c", "20", "-i", "0.1", target],
                                          timeout=120).stdout)["report"]["hubs"]
    assert rc == 0 and ours["Status"] == "Complete", ours
    near, middle, far = ours["Hops"]
    ms = 1000
    for hop in (near, middle):
        assert hop["Average"] < 5 * ms, hop
    assert 30 * ms <= far["Best"] <= far["Average"] <= far["Worst"] <= 70 * ms, far
    assert 35 * ms <= far["Average"] <= 55 * ms, far
    assert 1 * ms <= far["StdDev"] <= 12 * ms, far
    assert 0 < far["Jitter"] <= 20 * ms, far
    assert far["Received"] == 20, far
    # mtr's figures are in ms: the same link, the same average within a few ms.
    assert abs(far["Average"] / ms - theirs[-1]["Avg"]) < 10, (far, theirs[-1])
