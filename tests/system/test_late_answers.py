"""Which answer a prober takes for which probe, on a real path, behind
forged answers.

The chain a - r1 - r2 - b. Stand-ins answer in the kernel's place (its own
answers are dropped): on r1 and r2 the time-exceeded of the UDP probes that
expire there, on b the echo replies. Each prober runs once against the same
behaviour: every answer comes 0.3 s after its probe, and answers that are
not for it (other identifiers, sequences, ports, quotes) come first. A
prober that takes an answer for the wrong probe shows it: a router at the
hop behind its own, a round trip shorter than the stand-in's delay, a reply
counted that was meant for another probe.

The other timings (answers late by part of a wait or past it, duplicated,
reordered, read late by a busy driver) are the probe engine's unit rows, in
milliseconds on its fake clock; here one row per prober shows that real
datagrams, the kernel's arrival stamps and the stand-in's answers take the
same paths.
"""
# ctest: TIMEOUT 120
import re

import pytest

from harness import Topology, driver
from harness.standin import StandIn
from bus_watch import Listener
from daemon_support import daemon_on, ping
from echo_probe_helpers import run_ping

WAIT = 2            # the trace's wait per probe, seconds
COUNT = 3
DELAY = 0.3         # each answer's delay, seconds
# Every answer late by DELAY, forged ones first.
OPTIONS = dict(delay=DELAY, foreign=True)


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
                   "routers": {4: [l1.addr4(r1), l2.addr4(r2)], 6: [l1.addr6(r1), l2.addr6(r2)]}}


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

def run_trace(a, options, family):
    out = a.run([driver("trace_driver")] + (["-6"] if family == 6 else []) + [options], timeout=120).stdout
    rc = int(re.search(r"^rc\t(-?\d+)$", out, re.M).group(1))
    state = re.search(r"^result\t(\S*)\t", out, re.M).group(1)
    hops = [line.split("\t")[2:] for line in out.splitlines() if line.startswith("hop\t")]
    return rc, state, [(h[1], h[3]) for h in hops], out


@pytest.mark.parametrize("family", [4, 6])
def test_trace(chain, family):
    target = chain["b"].addr4 if family == 4 else chain["b"].addr6
    with standins(chain, ("r1", "r2"), "expiry", OPTIONS):
        rc, state, hops, out = run_trace(chain["a"], f"-w {WAIT} {target}", family)
    assert (rc, state) == (0, "Complete"), out
    assert [h[0] for h in hops] == chain["routers"][family] + [target], out
    for _, rtt in hops[:2]:
        # Each router's hop answered by its first try, no sooner than the
        # stand-in sent the answer.
        assert re.fullmatch(r"\d+", rtt) and int(rtt) >= DELAY * 1000, out


# ---- the pings ----------------------------------------------------------------------

@pytest.fixture
def listener(chain):
    with Listener(chain["sb"], "diagnosticsd.ping") as l:
        yield l


def test_daemon_ping(chain, listener):
    sb, host = chain["sb"], chain["b"].addr4
    with standins(chain, ("b",), "echo", OPTIONS):
        assert ping(sb, host=host, count=COUNT).returncode == 0
        data = listener.next()["data"]
    assert (data["SuccessCount"], data["FailureCount"]) == (COUNT, 0), data
    assert sb.read("/tmp/diagnostics/ping_status_file") == \
        f"state:Success host:{host} succ_count:{COUNT} fail_count:0 repeat:0 \n"
    # Each reply is this probe's own: none came before the stand-in sent it.
    assert data["MinimumResponseTimeDetailed"] >= DELAY * 1e6, data


@pytest.mark.parametrize("routine", ["ping", "ping6"])
def test_library_ping(chain, routine):
    a, b = chain["a"], chain["b"]
    target = b.addr4 if routine == "ping" else b.addr6
    with standins(chain, ("b",), "echo", OPTIONS):
        out = run_ping(a, routine, target, count=COUNT, level=6)
    assert out.result == 0, out.stdout + out.stderr
    if routine == "ping":
        infos = out.lines(r"^.*\[INFO\] libdiagnostics\{kolm_ping, \d+\}:src=([\d.]+), .* iRet=(-?\d+)$")
        assert infos == [(b.addr4, "0")] * COUNT, out.stdout
    else:
        infos = out.lines(r"^.*\[INFO\] libdiagnostics\{kolm_ping6, \d+\}:iRet === (-?\d+)$")
        assert infos == ["0"] * COUNT, out.stdout
    # No probe was taken as answered before its own reply could come.
    assert out.elapsed >= COUNT * DELAY, out.elapsed
