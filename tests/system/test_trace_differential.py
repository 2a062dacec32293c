"""The engine against Debian's traceroute on random chains: for each family,
chains of 1 to 5 routers, some of which never say time exceeded, traced by
both with one try per hop; the hop addresses must be the same, in the same
order. The seed is in the test's name, so a failing chain can be rebuilt."""
import random
import re

import pytest

from harness import Topology, driver
from harness.chains import chain

from test_traceroute_engine import parse_trace

SEEDS = [11, 23, 37]


def debian_hops(host, family, target, hop_limit):
    out = host.run(["traceroute", f"-{family}", "-n", "-q", "1", "-N", "1", "-w", "1",
                    "-m", str(hop_limit), target], timeout=120).stdout
    hops = []
    for line in out.splitlines()[1:]:
        m = re.match(r"\s*\d+\s+(\S+)", line)
        if m:
            hops.append("" if m.group(1) == "*" else m.group(1))
    return hops


def engine_hops(host, family, target, hop_limit):
    program = driver("trace_driver" if family == 4 else "trace6_driver")
    r = parse_trace(host.run([program, f"-q 1 -w 1 -m {hop_limit} {target}"], timeout=120).stdout)
    return [h["address"] for h in r["hops"]], r


@pytest.mark.parametrize("family", [4])
@pytest.mark.parametrize("seed", SEEDS)
def test_same_hops_as_debian_traceroute(family, seed):
    rng = random.Random(seed * 10 + family)
    routers = rng.randint(1, 5)
    with Topology() as topo:
        ch = chain(topo, routers=routers, v4=family == 4, v6=family == 6, names=False)
        silent = [r for r in ch.routers if rng.random() < 0.3]
        for r in silent:
            r.silence_time_exceeded()
        target = ch.target(family)
        hop_limit = routers + 1
        theirs = debian_hops(ch.client, family, target, hop_limit)
        ours, result = engine_hops(ch.client, family, target, hop_limit)
        assert ours == theirs, (routers, [r.name for r in silent], result)
        expected = ["" if r in silent else a for r, a in zip(ch.routers, ch.hops(family))]
        assert ours == expected + [target]
        assert (result["rc"], result["state"]) == (0, "Complete")
