"""The values of the result sets, run by run: each row makes its calls on a
real daemon in namespaces and names the sets that must arrive, field by
field. What a set says about its source address is checked against the
namespace's own route lookup."""
# ctest: SANITIZED
import re

import pytest

from harness import Topology, shapes
from daemon_support import args, children_of, daemon_on, wait_until
from bus_watch import Listener, subscribed

TRACE_STATUS = "/tmp/diagnostics/traceroute_status_file"
LOOP_DESTINATION = "203.0.113.9"      # r1 and r2 route it to each other
OTHER_LOOP_DESTINATION = "203.0.113.10"
UNROUTED = "203.0.113.50"             # nowhere in the table of the lone host
UNREACHABLE = "203.0.113.51"          # an "unreachable" route on the lone host

TRACE_ECHO = {"NumberOfTries": 3, "DataBlockSize": 40, "MaxHopCount": 15,
              "ProtocolVersion": "IPv4"}
PING_ECHO = {"Timeout": 3000, "ProtocolVersion": "IPv4"}


@pytest.fixture(scope="module")
def net():
    """a — r1 — r2 — s (three hops); a — r3 — c, where r3 never says
    time-exceeded; n stands alone, without a route anywhere."""
    with Topology() as topo:
        ch = shapes.chain(topo, far="s", routes=False)
        a, r1, r2, s = ch.near, ch.r1, ch.r2, ch.far
        r3, c, n = topo.add_router("r3"), topo.add_host("c"), topo.add_host("n")
        topo.add_link(a, r3, "198.51.100.12/30")
        topo.add_link(r3, c, "198.51.100.16/30")
        topo.add_routes()
        r3.silence_time_exceeded()
        loop = "203.0.113.0/24"
        a.run(["ip", "route", "add", loop, "via", r1.addrs4[0]])
        r1.run(["ip", "route", "add", loop, "via", r2.addrs4[0]])
        r2.run(["ip", "route", "add", loop, "via", r1.addrs4[1]])
        n.run(["ip", "route", "add", "unreachable", f"{UNREACHABLE}/32"])
        # Every trace row has a name of its own: a request for the recorded
        # host starts nothing.
        names = {"r1.test": r1.addrs4[0], "r2.test": r2.addrs4[0]}
        names.update({f"s{i}.test": s.addr4 for i in range(1, 6)})
        names.update({f"c{i}.test": c.addr4 for i in range(1, 4)})
        a.set_hosts(names)
        n.set_hosts({})
        with daemon_on(a) as on_a, daemon_on(n) as on_n:
            yield {"a": on_a, "n": on_n}, {"r1": r1, "r2": r2, "s": s, "c": c}


@pytest.fixture
def listeners(net):
    sandboxes, _ = net
    heard = {name: Listener(sb, "diagnosticsd.*") for name, sb in sandboxes.items()}
    yield heard
    for listener in heard.values():
        listener.close()
    for sb in sandboxes.values():
        wait_until(lambda: not children_of(sb.daemon.pid), timeout=60)


def source_towards(sb, destination):
    """The address the kernel picks for packets to destination."""
    out = sb.run(["ip", "-4", "route", "get", destination]).stdout
    return re.search(r"\bsrc (\S+)", out).group(1)


# ---- what a set must hold --------------------------------------------------------
# A field's expectation is a value, or a callable that says whether the value
# passes. Callables get the whole set as context where they need it.

def at_least_1ms(text):
    """RTTimes of a hop that answered: entries for the tries that were sent,
    at most 3, the last the answer (≥ 1 ms), the ones before it lost (0)."""
    entries = [int(e) for e in text.split(",")]
    return 1 <= len(entries) <= 3 and entries[-1] >= 1 and all(e == 0 for e in entries[:-1])


def hop(address, code, rttimes=at_least_1ms, host=None):
    want = {"HostAddress": address, "ErrorCode": code, "RTTimes": rttimes}
    if host is not None:
        want["Host"] = host
    return want


def check_fields(got, want, where):
    for name, expected in want.items():
        assert name in got, f"{where}: no {name} in {got}"
        value = got[name]
        if name == "RouteHops":
            assert len(value) == len(expected), f"{where}: hops {value}"
            for i, (h, w) in enumerate(zip(value, expected)):
                check_fields(h, w, f"{where} hop {i + 1}")
        elif callable(expected):
            assert expected(value), f"{where}: {name} = {value!r} in {got}"
        else:
            assert value == expected, f"{where}: {name} = {value!r}, want {expected!r} in {got}"


def trace_set(host, state, hops, source, timeout_s, **more):
    want = dict(TRACE_ECHO, DiagnosticsState=state, Host=host, IPAddressUsed=source,
                Timeout=timeout_s * 1000, RouteHopsNumberOfEntries=len(hops), RouteHops=hops)
    want.update(more)
    return ("diagnosticsd.tracert", want)


def ping_set(host, state, count, source, **more):
    want = dict(PING_ECHO, DiagnosticsState=state, Host=host, IPAddressUsed=source,
                NumberOfRepetitions=count)
    want.update(more)
    return ("diagnosticsd.ping", want)


def ms_rounded(data):
    """Whole milliseconds are the microseconds rounded to the nearest."""
    names = ("Minimum", "Average", "Maximum")
    return all(data[f"{n}ResponseTime"] == (data[f"{n}ResponseTimeDetailed"] + 500) // 1000
               for n in names)


def positive(value):
    return value > 0


# ---- the rows ----------------------------------------------------------------------
# name: function of (sandboxes, hosts) giving (daemon, [(method, arguments)],
# [expected sets in order of arrival]).

def three_hops(sbs, h):
    r1, r2, s = h["r1"], h["r2"], h["s"]
    src = source_towards(sbs["a"], s.addr4)
    return "a", [("tracert", {"host": "s1.test", "timeout": 1})], [
        trace_set("s1.test", "Complete",
                  [hop(r1.addrs4[0], 0, host="r1.test"), hop(r2.addrs4[0], 0, host="r2.test"),
                   hop(s.addr4, 3)],
                  src, 1, ResponseTime=lambda v: v >= 0)]


def silent_hop(sbs, h):
    c = h["c"]
    src = source_towards(sbs["a"], c.addr4)
    return "a", [("tracert", {"host": "c1.test", "timeout": 1})], [
        trace_set("c1.test", "Complete", [hop("", 0, "0,0,0", host=""), hop(c.addr4, 3)], src, 1)]


def hop_limit(sbs, h):
    src = source_towards(sbs["a"], LOOP_DESTINATION)
    return "a", [("tracert", {"host": LOOP_DESTINATION, "timeout": 1})], [
        trace_set(LOOP_DESTINATION, "Error_MaxHopCountExceeded", [], src, 1, ResponseTime=0)]


def trace_without_route(sbs, h):
    return "n", [("tracert", {"host": UNROUTED, "timeout": 1})], [
        trace_set(UNROUTED, "Error_NoRouteToHost", [], "", 1, ResponseTime=0)]


def trace_to_unreachable_route(sbs, h):
    return "n", [("tracert", {"host": UNREACHABLE, "timeout": 1})], [
        trace_set(UNREACHABLE, "Error_NoRouteToHost", [], "", 1, ResponseTime=0)]


def trace_with_a_refused_wait(sbs, h):
    """The engine refuses a wait of 0 or less before anything is sent."""
    return "a", [("tracert", {"host": "s3.test", "timeout": -1})], [
        trace_set("s3.test", "Error_Internal", [], "", 0, ResponseTime=0)]


def ping_without_route(sbs, h):
    return "n", [("ping", {"host": UNROUTED, "count": 2})], [
        ping_set(UNROUTED, "Error_NoRouteToHost", 2, "", SuccessCount=0)]


def ping_to_unreachable_route(sbs, h):
    return "n", [("ping", {"host": UNREACHABLE, "count": 2})], [
        ping_set(UNREACHABLE, "Error_NoRouteToHost", 2, "", SuccessCount=0)]


def ping_next_door(sbs, h):
    """One hop away: replies mostly well under a millisecond."""
    r1 = h["r1"].addrs4[0]
    return "a", [("ping", {"host": r1, "count": 5})], [
        ping_set(r1, "Complete", 5, source_towards(sbs["a"], r1), SuccessCount=5, FailureCount=0,
                 MinimumResponseTimeDetailed=positive, AverageResponseTimeDetailed=positive,
                 MaximumResponseTimeDetailed=positive)]


def ping_count(count):
    def row(sbs, h):
        s = h["s"].addr4
        return "a", [("ping", {"host": s, "count": count})], [
            ping_set(s, "Error_Other", 0, "", SuccessCount=0, FailureCount=0,
                     AverageResponseTimeDetailed=0, AverageResponseTime=0)]
    return row


ROWS = {
    "three_hops": three_hops,
    "silent_hop": silent_hop,
    "hop_limit": hop_limit,
    "trace_without_route": trace_without_route,
    "trace_to_unreachable_route": trace_to_unreachable_route,
    "trace_with_a_refused_wait": trace_with_a_refused_wait,
    "ping_without_route": ping_without_route,
    "ping_to_unreachable_route": ping_to_unreachable_route,
    "ping_under_a_millisecond": ping_next_door,
    "ping_count_0": ping_count(0),
    "ping_count_negative": ping_count(-3),
}


def call(sb, method, values):
    r = sb.ubus("-t", "60", "call", "diagnosticsd", method, args(**values), timeout=70)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("row", list(ROWS), ids=list(ROWS))
def test_result_set(net, listeners, row):
    sbs, hosts = net
    daemon, calls, expected = ROWS[row](sbs, hosts)
    for method, values in calls:
        call(sbs[daemon], method, values)
    listener = listeners[daemon]
    for i, (name, want) in enumerate(expected):
        event = listener.next(90)
        assert event["name"] == name, event
        check_fields(event["data"], want, f"set {i + 1}")
        if name == "diagnosticsd.ping":
            assert ms_rounded(event["data"]), event["data"]
    listener.sync()
    assert listener.events.empty(), "a set nobody asked for"


# ---- a repeated request for the recorded host ------------------------------------

def test_repeat_for_an_ended_job_sends_its_set_again(net, listeners):
    sbs, hosts = net
    sb, listener = sbs["a"], listeners["a"]
    call(sb, "tracert", {"host": "s2.test", "timeout": 1})
    first = listener.next(90)
    assert first["data"]["DiagnosticsState"] == "Complete"
    status = sb.read(TRACE_STATUS)
    sub = subscribed(sb, listener)
    try:
        call(sb, "tracert", {"host": "s2.test", "timeout": 4})
        again = listener.next(10)
        note = sub.notes.get(timeout=10)
    finally:
        sub.close()
    # As first sent: the set of the job, not of this request (its wait differs).
    assert (again["name"], again["data"], again["file"]) == (first["name"], first["data"], first["file"])
    assert note == ("tracert", first["data"])
    assert not children_of(sb.daemon.pid), "a repeated request started a trace"
    assert sb.read(TRACE_STATUS) == status
    listener.sync()
    assert listener.events.empty()


def test_repeat_for_a_running_job_gets_its_one_set_when_it_ends(net, listeners):
    sbs, hosts = net
    sb, listener = sbs["a"], listeners["a"]
    # The trace runs until c answers its probes again: every hop is silent
    # until then, and the hop limit is minutes away.
    c = hosts["c"]
    c.silence_udp_probes()
    try:
        call(sb, "tracert", {"host": "c2.test", "timeout": 3})
        kids = wait_until(lambda: children_of(sb.daemon.pid), timeout=5)
        assert len(kids) == 1, kids
        call(sb, "tracert", {"host": "c2.test", "timeout": 1})
        assert children_of(sb.daemon.pid).keys() == kids.keys()
        assert not sb.exists(TRACE_STATUS)
        # Still running: nothing yet.
        listener.sync()
        assert listener.events.empty()
    finally:
        c.run(["nft", "flush", "ruleset"])
    done = listener.next(90)
    data = done["data"]
    assert (data["DiagnosticsState"], data["Host"], data["Timeout"]) == ("Complete", "c2.test", 3000)
    listener.sync()
    assert listener.events.empty(), "a second set for one job"


# ---- hop notifications -------------------------------------------------------------

@pytest.mark.parametrize("target,hops", [("s4.test", 3), (OTHER_LOOP_DESTINATION, 15)],
                         ids=["three_hops", "hop_limit"])
def test_hop_notifications_carry_the_values_of_the_set(net, listeners, target, hops):
    """Each final hop reaches the subscribers with the values the completion
    set gives it; past the hop limit the path is there although the set
    lists no hops."""
    sbs, hosts = net
    sb, listener = sbs["a"], listeners["a"]
    sub = subscribed(sb, listener)
    try:
        call(sb, "tracert", {"host": target, "timeout": 1})
        notes = []
        while not notes or notes[-1][0] != "tracert":
            notes.append(sub.notes.get(timeout=90))
    finally:
        sub.close()
    progress = [d for n, d in notes if n == "tracert.hop"]
    final = notes[-1][1]
    assert [p["HopNumber"] for p in progress] == list(range(1, hops + 1))
    assert all(p["Host"] == target for p in progress)
    seen = [(p["HopHost"], p["HopHostAddress"], p["ErrorCode"], p["RTTimes"]) for p in progress]
    if final["DiagnosticsState"] == "Complete":
        assert seen == [(h["Host"], h["HostAddress"], h["ErrorCode"], h["RTTimes"])
                        for h in final["RouteHops"]]
    else:
        assert final["DiagnosticsState"] == "Error_MaxHopCountExceeded", final
        assert final["RouteHops"] == []
        r1, r2 = hosts["r1"].addrs4[0], hosts["r2"].addrs4[0]
        assert {address for _, address, _, _ in seen} == {r1, r2}
        assert all(code == 0 and at_least_1ms(rtt) for _, _, code, rtt in seen), seen
    assert listener.next(10)["data"] == final
