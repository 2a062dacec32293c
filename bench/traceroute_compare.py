#!/usr/bin/python3
"""Traceroute engine against Debian's traceroute on the same 3-hop chain.

Wall time per run, side by side in one topology: the engine (trace_driver, one
probe per hop and the default three) and `traceroute -n -q 1 -N 1`. Then the
CPU time of a trace across a silent hop (the driver's own getrusage), and of
Debian's traceroute on the same path. Figures only; nothing is asserted.

Run as root from the source tree:
    DIAG_BUILD_DIR=build /usr/bin/python3 bench/traceroute_compare.py [RUNS]
"""
import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from harness import Topology, driver, shapes  # noqa: E402


def build_chain(topo):
    ch = shapes.chain(topo)
    # Named hops, so the engine's reverse lookups stay in a's hosts file.
    ch.near.set_hosts(ch.names())
    return ch.near, ch.r2, ch.far_addr


def children_cpu_us():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1e6


def measure(host, cmd, runs):
    """Median and min wall time in ms, and mean CPU time in us, of runs."""
    walls = []
    cpu_before = children_cpu_us()
    for _ in range(runs):
        start = time.perf_counter()
        host.run(cmd)
        walls.append((time.perf_counter() - start) * 1000)
    cpu = (children_cpu_us() - cpu_before) / runs
    return statistics.median(walls), min(walls), cpu


def driver_cpu_us(host, options):
    out = host.run([driver("trace_driver"), options]).stdout
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "cpu_us":
            return int(fields[1]), out
    raise RuntimeError("no cpu_us in driver output:\n" + out)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with Topology() as topo:
        a, r2, dest = build_chain(topo)
        cases = [
            ("engine -q 1", [driver("trace_driver"), "-q 1 -w 1 " + dest]),
            ("engine -q 3 (default probes)", [driver("trace_driver"), "-w 1 " + dest]),
            ("traceroute -n -q 1 -N 1", ["traceroute", "-n", "-q", "1", "-N", "1", "-w", "1", dest]),
        ]
        for _, cmd in cases:  # warm caches and neighbour tables
            a.run(cmd)
        print("3-hop chain, %d runs each (wall time includes starting the process in the namespace)"
              % runs)
        print("%-32s %10s %10s %12s" % ("", "median ms", "min ms", "cpu us/run"))
        for name, cmd in cases:
            median, least, cpu = measure(a, cmd, runs)
            print("%-32s %10.2f %10.2f %12.0f" % (name, median, least, cpu))

        answered_cpu_us, _ = driver_cpu_us(a, "-w 1 " + dest)
        print("\nanswered chain, engine -w 1: cpu %d us (getrusage of the driver)" % answered_cpu_us)
        r2.silence_time_exceeded()
        cpu_us, out = driver_cpu_us(a, "-w 1 " + dest)
        silent = [l for l in out.splitlines() if l.startswith("hop\t2\t")]
        print("silent middle hop, engine -w 1 -q 3 (3 s of waiting): cpu %d us (getrusage of the driver)"
              % cpu_us)
        print("  " + (silent[0].replace("\t", " ") if silent else "(hop 2 missing)"))
        _, _, cpu = measure(a, ["traceroute", "-n", "-q", "3", "-N", "1", "-w", "1", dest], 1)
        print("silent middle hop, traceroute -n -q 3 -N 1 -w 1: cpu %.0f us (incl. ip netns exec)" % cpu)


if __name__ == "__main__":
    main()
