"""Which answer a prober takes for which probe, when the answers come late,
twice, out of order or behind forged ones.

The chain a - r1 - r2 - b. Stand-ins answer in the kernel's place (its own
answers are dropped): on r1 and r2 the time-exceeded of the UDP probes that
expire there, on b the echo replies. Each row runs the trace (kolm_traceroute
through its driver), the daemon's "ping" and kolm_ping / kolm_ping6 against
the same behaviour. A prober that takes an answer for the wrong probe shows
it: a router at the hop behind its own, a hop answered before its answer
could have come, a reply counted that was meant for another probe.
"""
import re
import time

import pytest

from harness import Topology, driver
from harness.standin import StandIn
from bus_watch import Listener
from daemon_support import daemon_on, ping
from echo_probe_helpers import run_ping

WAIT = 2            # the trace's wait per probe, seconds
ECHO_BOUND = 3.0    # the pings' wait for each answer, seconds
COUNT = 3

# name: stand-in options (delay in units of the prober's wait where it scales)
CASES = {
    "on_time": dict(delay=0.0),
    "late_by_half_a_wait": dict(delay=0.5, scale=True),
    "late_by_two_waits": dict(delay=2.0, scale=True),
    "duplicated": dict(delay=0.4, copies=2, gap=0.2),
    "reordered": dict(delay=0.0, reorder="hold"),
    "foreign_answers_first": dict(delay=0.3, foreign=True),
}
ECHO_CASES = dict(CASES, reordered=dict(delay=0.4, reorder="stale"))


def standin_options(case, wait, table=CASES):
    opts = dict(table[case])
    if opts.pop("scale", False):
        opts["delay"] *= wait
    return opts


@pytest.fixture(scope="module")
def chain():
    with Topology() as topo:
        a = topo.add_host("a")
        r1, r2 = topo.add_router("r1"), topo.add_router("r2")
        b = topo.add_host("b")
        l1 = topo.add_link(a, r1, "198.51.100.0/30", v6="2001:db8:1::/64")
        l2 = topo.add_link(r1, r2, "198.51.100.4/30", v6="2001:db8:2::/64")
        l3 = topo.add_link(r2, b, "198.51.100.8/30", v6="2001:db8:3::/64")
        topo.add_routes()
        for r in (r1, r2):
            StandIn.install_rule(r, "expiry")
        StandIn.install_rule(b, "echo")
        names = {"r1.test": l1.addr4(r1), "r2.test": l2.addr4(r2), "b.test": b.addr4}
        a.set_hosts(names)
        with daemon_on(a) as sb:
            yield {"a": a, "r1": r1, "r2": r2, "b": b, "sb": sb,
                   "links": {"r1": l1.ifname(r1), "r2": l2.ifname(r2), "b": l3.ifname(b)},
                   "r1_addr": l1.addr4(r1), "r2_addr": l2.addr4(r2)}


class standins:
    """The stand-ins of one row on the given hosts, stopped afterwards."""

    def __init__(self, chain, who, mode, options):
        self.items = [StandIn(chain[h], mode, [chain["links"][h]], **options) for h in who]

    def __enter__(self):
        for s in self.items:
            s.start()
        return self

    def __exit__(self, *exc):
        for s in self.items:
            s.stop()
        return False


# ---- the trace ------------------------------------------------------------------

def run_trace(a, options):
    out = a.run([driver("trace_driver"), options], timeout=120).stdout
    rc = int(re.search(r"^rc\t(-?\d+)$", out, re.M).group(1))
    state = re.search(r"^result\t(\S*)\t", out, re.M).group(1)
    hops = [line.split("\t")[2:] for line in out.splitlines() if line.startswith("hop\t")]
    return rc, state, [(h[1], h[3]) for h in hops], out


def answered(rtt, at_least_ms):
    """A hop list whose last entry is an answer of at least at_least_ms, after
    time-outs written as the wait."""
    *waits, last = rtt.split(",")
    return all(w == str(WAIT) for w in waits) and int(last) >= at_least_ms


@pytest.mark.parametrize("case", list(CASES))
def test_trace(chain, case):
    opts = standin_options(case, WAIT)
    delay_ms = int(opts["delay"] * 1000)
    with standins(chain, ("r1", "r2"), "expiry", opts):
        rc, state, hops, out = run_trace(chain["a"], f"-w {WAIT} {chain['b'].addr4}")
    assert (rc, state) == (0, "Complete"), out
    addresses = [h[0] for h in hops]
    routers = [chain["r1_addr"], chain["r2_addr"]]
    if case == "late_by_two_waits":
        # Every answer comes after its probe's wait: both routers are silent,
        # and neither shows up at a later hop.
        assert addresses == ["", "", chain["b"].addr4], out
        assert [h[1] for h in hops[:2]] == [f"{WAIT},{WAIT},{WAIT}"] * 2, out
        return
    assert addresses == routers + [chain["b"].addr4], out
    for address, rtt in hops[:2]:
        if case == "reordered":
            # The first try's answer is held back until the second try's
            # has gone out: the hop is answered by its second try.
            assert re.fullmatch(rf"{WAIT},\d+", rtt), out
        else:
            assert re.fullmatch(r"\d+", rtt) and answered(rtt, delay_ms), out


# ---- the pings ----------------------------------------------------------------------

def echo_expectation(case):
    """(answered probes, failed probes, least round trip in seconds)."""
    opts = standin_options(case, ECHO_BOUND, ECHO_CASES)
    if opts["delay"] > ECHO_BOUND:
        return 0, 1, None
    return COUNT, 0, opts["delay"]


@pytest.fixture
def listener(chain):
    with Listener(chain["sb"], "diagnosticsd.ping") as l:
        yield l


@pytest.mark.parametrize("family", [4])
@pytest.mark.parametrize("case", list(ECHO_CASES))
def test_daemon_ping(chain, listener, case, family):
    sb, b = chain["sb"], chain["b"]
    host = b.addr4 if family == 4 else b.addr6
    succ, fail, least = echo_expectation(case)
    with standins(chain, ("b",), "echo", standin_options(case, ECHO_BOUND, ECHO_CASES)):
        assert ping(sb, host=host, count=COUNT).returncode == 0
        data = listener.next()["data"]
    assert (data["SuccessCount"], data["FailureCount"]) == (succ, fail), data
    state = "Success" if succ == COUNT else "Failed"
    assert sb.read("/tmp/diagnostics/ping_status_file") == \
        f"state:{state} host:{host} succ_count:{succ} fail_count:{fail} repeat:0 \n"
    if least is not None:
        # Each reply is this probe's own: none came before the stand-in sent it.
        assert data["MinimumResponseTimeDetailed"] >= least * 1e6, data


@pytest.mark.parametrize("routine", ["ping", "ping6"])
@pytest.mark.parametrize("case", list(ECHO_CASES))
def test_library_ping(chain, case, routine):
    a, b = chain["a"], chain["b"]
    target = b.addr4 if routine == "ping" else b.addr6
    succ, fail, least = echo_expectation(case)
    with standins(chain, ("b",), "echo", standin_options(case, ECHO_BOUND, ECHO_CASES)):
        out = run_ping(a, routine, target, count=COUNT, level=6)
    if routine == "ping":
        infos = out.lines(r"^.*\[INFO\] libdiagnostics\{kolm_ping, \d+\}:src=([\d.]+), .* iRet=(-?\d+)$")
        if succ:
            assert out.result == 0, out.stdout + out.stderr
            assert infos == [(b.addr4, "0")] * COUNT, out.stdout
        else:
            assert out.result == -1
            assert infos == []
            assert "socket recvfrom error" in out.stderr
    else:
        infos = out.lines(r"^.*\[INFO\] libdiagnostics\{kolm_ping6, \d+\}:iRet === (-?\d+)$")
        if succ:
            assert out.result == 0, out.stdout + out.stderr
            assert infos == ["0"] * COUNT, out.stdout
        else:
            assert out.result == -1
            assert "socket recvfrom error" in out.stderr
    if least is not None:
        # No probe was taken as answered before its own reply could come.
        assert out.elapsed >= COUNT * least, out.elapsed
    else:
        # The run ended at the first probe's bound, not at the late answer.
        assert out.elapsed >= ECHO_BOUND
