"""Progress for subscribers: "ping.probe" for every probe and "tracert.hop"
for every hop, as they happen, in order, all before the run's completion
notification and matching it; nothing at all without subscribers."""
# ctest: SANITIZED
import json
import subprocess

import pytest

from harness import Topology
from harness.paths import binary, require
from bus_watch import Listener, Monitor, subscribed
from daemon_support import daemon_on, ping

PROBE_KEYS = {"Host", "Sequence", "Status", "HostAddress", "ICMPType", "ICMPCode",
              "ResponseTimeDetailed"}
HOP_KEYS = {"Host", "HopNumber", "HopHost", "HopHostAddress", "ErrorCode", "RTTimes"}


@pytest.fixture(scope="module")
def net():
    """a - r1 - r2 - s, and r1 - x (rejects echo) and r1 - q (drops echo)."""
    with Topology() as topo:
        a = topo.add_host("a")
        r1, r2 = topo.add_router("r1"), topo.add_router("r2")
        s, x, q = topo.add_host("s"), topo.add_host("x"), topo.add_host("q")
        l1 = topo.add_link(a, r1, "198.51.100.0/30")
        l2 = topo.add_link(r1, r2, "198.51.100.4/30")
        topo.add_link(r2, s, "198.51.100.8/30")
        topo.add_link(r1, x, "198.51.100.12/30")
        topo.add_link(r1, q, "198.51.100.16/30")
        topo.add_routes()
        x.reject_echo()
        q.silence_echo()
        a.set_hosts({"r1.test": l1.addr4(r1), "r2.test": l2.addr4(r2), "s.test": s.addr4})
        with daemon_on(a) as sb, Listener(sb, "diagnosticsd.*") as listener:
            yield sb, listener, {"r1": l1.addr4(r1), "r2": l2.addr4(r2), "s": s.addr4,
                                 "x": x.addr4, "q": q.addr4}


def test_nothing_is_notified_without_subscribers(net):
    sb, listener, addr = net
    mon = Monitor(sb, listener, "notify", "invoke")
    try:
        assert ping(sb, host=addr["s"], count=3).returncode == 0
        assert listener.next()["name"] == "diagnosticsd.ping"
        assert sb.ubus("call", "diagnosticsd", "tracert",
                       json.dumps({"host": addr["s"], "timeout": 1})).returncode == 0
        event = listener.next()
        while event["name"] != "diagnosticsd.tracert":
            event = listener.next()
        listener.sync()
    finally:
        lines = mon.stop()
    out = "".join(lines)
    assert '"method":"ping"' in out and '"method":"tracert"' in out, out
    assert not [l for l in lines if l.startswith("<-") and " notify:" in l], out


@pytest.fixture
def sub(net):
    sb, listener, _ = net
    with subscribed(sb, listener) as s:
        yield s


def split(notes, progress, completion):
    kinds = [k for k, _ in notes]
    # In order, and nothing of this run after its completion.
    assert kinds == [progress] * (len(kinds) - 1) + [completion], kinds
    return [d for _, d in notes[:-1]], notes[-1][1]


# (target, count, the probes' statuses, type, code, who answers)
PING_CASES = {
    "answering": ("s", 5, ["Reply"] * 5, 0, 0, "s"),
    "rejecting": ("x", 3, ["Error"] * 3, 3, 1, "x"),
    "silent": ("q", 3, ["NoReply"], 0, 0, None),
}


@pytest.mark.parametrize("case", list(PING_CASES))
def test_ping_probes_are_notified_before_the_completion(net, sub, case):
    sb, listener, addr = net
    target, count, statuses, icmp_type, icmp_code, answerer = PING_CASES[case]
    host = addr[target]
    assert ping(sb, host=host, count=count).returncode == 0
    probes, done = split(sub.until("ping"), "ping.probe", "ping")
    assert done == listener.next()["data"]
    assert all(set(p) == PROBE_KEYS for p in probes), probes
    assert [p["Sequence"] for p in probes] == list(range(1, len(statuses) + 1))
    assert [p["Status"] for p in probes] == statuses
    assert {p["Host"] for p in probes} == {host}
    assert {p["HostAddress"] for p in probes} == {addr[answerer] if answerer else ""}
    assert {(p["ICMPType"], p["ICMPCode"]) for p in probes} == {(icmp_type, icmp_code)}
    times = [p["ResponseTimeDetailed"] for p in probes]
    replies = [p for p in probes if p["Status"] == "Reply"]
    assert (done["SuccessCount"], done["FailureCount"]) == (len(replies), len(probes) - len(replies))
    if replies:
        assert all(t > 0 for t in times)
        assert (done["MinimumResponseTimeDetailed"], done["MaximumResponseTimeDetailed"]) == \
            (min(times), max(times))
        assert abs(done["AverageResponseTimeDetailed"] - sum(times) / len(times)) <= 1
    else:
        assert times == [0] * len(probes)


def test_trace_hops_are_notified_before_the_completion(net, sub):
    sb, listener, addr = net
    assert sb.ubus("call", "diagnosticsd", "tracert",
                   json.dumps({"host": "s.test", "timeout": 1})).returncode == 0
    hops, done = split(sub.until("tracert"), "tracert.hop", "tracert")
    event = listener.next()
    while event["name"] != "diagnosticsd.tracert":
        event = listener.next()
    assert done == event["data"]
    assert all(set(h) == HOP_KEYS for h in hops), hops
    assert [h["HopNumber"] for h in hops] == [1, 2, 3]
    assert {h["Host"] for h in hops} == {"s.test"}
    assert [h["HopHostAddress"] for h in hops] == [addr["r1"], addr["r2"], addr["s"]]
    # The hop's values as the completion set gives them.
    assert [{"Host": h["HopHost"], "HostAddress": h["HopHostAddress"], "ErrorCode": h["ErrorCode"],
             "RTTimes": h["RTTimes"]} for h in hops] == \
        [{k: r[k] for k in ("Host", "HostAddress", "ErrorCode", "RTTimes")} for r in done["RouteHops"]]
