#!/usr/bin/python3
"""The daemon's path monitor against Debian's mtr on the same chain.

A chain of ROUTERS routers (every third one silent: it never says time
exceeded) to a server. For each setting the same run twice: the daemon's
X_DIAGNOSTICSD_PathMonitor (cycle spacing from its cycle notifications, the
daemon's CPU time from /proc over the run) and `mtr -r -n -c N -i I` (its
wall time, and the CPU time of mtr and its mtr-packet child). Figures only;
nothing is asserted.

Run as root from the source tree:
    DIAG_BUILD_DIR=build /usr/bin/python3 bench/path_monitor_compare.py [ROUTERS]
"""
import json
import os
import queue
import resource
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from harness import Topology  # noqa: E402
from harness.chains import chain  # noqa: E402
from harness.paths import binary, require  # noqa: E402
from daemon_support import daemon_on  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SETTINGS = [  # cycles, interval ms, timeout ms
    (10, 1000, 3000),
    (30, 100, 1000),
]


def cpu_ms(pid):
    """The process's time on a CPU: schedstat's nanoseconds, finer than
    stat's clock ticks (10 ms), which a quiet run stays under."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e6
    except OSError:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / TICK


def children_cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1000


def subscribe(sb):
    notes = queue.Queue()
    proc = sb.popen([require(binary("ubus")), "subscribe", "diagnosticsd.tr181"], stdin=subprocess.DEVNULL)

    def pump():
        for line in proc.stdout:
            kind, data = next(iter(json.loads(line).items()))
            notes.put((kind, data, time.monotonic()))
    threading.Thread(target=pump, daemon=True).start()
    return proc, notes


def ours(sb, notes, target, cycles, interval, timeout):
    pid = sb.daemon.pid
    cpu_before = cpu_ms(pid)
    start = time.monotonic()
    r = sb.ubus("-t", "600", "call", "diagnosticsd.tr181", "X_DIAGNOSTICSD_PathMonitor",
                json.dumps({"Host": target, "Cycles": cycles, "Interval": interval, "Timeout": timeout}),
                timeout=700)
    wall = time.monotonic() - start
    cpu = cpu_ms(pid) - cpu_before
    result = json.loads(r.stdout)
    arrivals = []
    while True:
        try:
            kind, data, at = notes.get(timeout=1)
        except queue.Empty:
            break
        if kind.endswith(".cycle") and data["X_DIAGNOSTICSD_RunID"] == result["X_DIAGNOSTICSD_RunID"]:
            arrivals.append(at)
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    return wall, cpu, gaps, result


def theirs(host, target, cycles, interval):
    cpu_before = children_cpu_ms()
    start = time.monotonic()
    out = host.run(["mtr", "-r", "-n", "-j", "-c", str(cycles), "-i", str(interval / 1000), target],
                   timeout=900).stdout
    wall = time.monotonic() - start
    return wall, children_cpu_ms() - cpu_before, json.loads(out)["report"]["hubs"]


def main():
    routers = int(sys.argv[1]) if len(sys.argv) > 1 else 14
    with Topology() as topo:
        ch = chain(topo, routers=routers, v6=False)
        for r in ch.routers[2::3]:
            r.silence_time_exceeded()
        target = ch.target(4)
        print(f"chain of {routers} routers ({len(ch.routers[2::3])} silent), {routers + 1} hops, to {target}")
        with daemon_on(ch.client) as sb:
            sub, notes = subscribe(sb)
            time.sleep(1)  # the subscription reaches the daemon
            for cycles, interval, timeout in SETTINGS:
                print(f"\n{cycles} cycles, {interval} ms apart, {timeout} ms timeout")
                wall, cpu, gaps, result = ours(sb, notes, target, cycles, interval, timeout)
                hops = result["Hops"]
                spacing = (f"median {statistics.median(gaps) * 1000:.0f} ms, "
                           f"{min(gaps) * 1000:.0f}-{max(gaps) * 1000:.0f} ms") if gaps else "no notifications"
                print(f"  diagnosticsd: wall {wall:6.2f} s, cycle spacing {spacing}, daemon cpu {cpu:6.1f} ms "
                      f"({cpu / cycles:.2f} ms a cycle), {len(hops)} hops, "
                      f"last hop {hops[-1]['Received']}/{hops[-1]['Sent']}")
                m_wall, m_cpu, hubs = theirs(ch.client, target, cycles, interval)
                print(f"  mtr         : wall {m_wall:6.2f} s, {m_wall / cycles * 1000:.0f} ms a cycle on average, "
                      f"cpu {m_cpu:6.1f} ms ({m_cpu / cycles:.2f} ms a cycle), {len(hubs)} hops, "
                      f"last hop Snt {hubs[-1]['Snt']}")
            sub.kill()
            sub.wait()


if __name__ == "__main__":
    main()
