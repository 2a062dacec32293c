#!/usr/bin/python3
"""diagnosticsd's "ping" method against Debian's ping on the same path.

100 probes to a neighbour namespace with no pause, through the bus (the CLI
calls the daemon, which probes and writes its status file), side by side with
`ping -c 100 -i 0 -q` from the same namespace, in one run. Then the daemon's
idle resident set size and the stripped sizes of what it ships as. Figures
only; nothing is asserted.

Run as root from the source tree:
    DIAG_BUILD_DIR=build /usr/bin/python3 bench/daemon_ping_compare.py [RUNS]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from harness import Sandbox, Topology, binary  # noqa: E402

PROBES = 100
STATUS = "/tmp/diagnostics/ping_status_file"


def wall_ms(sb, cmd, runs):
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        sb.run(cmd, timeout=120)
        walls.append((time.perf_counter() - start) * 1000)
    return statistics.median(walls), min(walls)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def stripped_size(path):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "stripped")
        subprocess.run(["strip", "--strip-all", "-o", out, path], check=True)
        return os.path.getsize(out)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with Topology() as topo:
        a = topo.add_host("a")
        b = topo.add_host("b")
        link = topo.add_link(a, b, "198.51.100.0/30")
        topo.add_routes()
        target = link.addr4(b)
        with Sandbox(a) as sb:
            sb.start_ubusd()
            daemon = sb.start_daemon()
            time.sleep(0.2)
            idle_rss = rss_kib(daemon.pid)

            call = [binary("ubus"), "-t", "60", "call", "diagnosticsd", "ping",
                    json.dumps({"host": target, "count": PROBES, "timeout": 0})]
            debian = [shutil.which("ping") or "ping", "-c", str(PROBES), "-i", "0", "-q", target]
            # One of each first: neighbour cache, page cache, broker start-up.
            sb.run(call, timeout=120)
            sb.run(debian, timeout=120)

            empty = [binary("ubus"), "-t", "60", "call", "diagnosticsd", "ping",
                     json.dumps({"host": target, "count": 0})]
            ours = wall_ms(sb, call, runs)
            status = sb.read(STATUS)
            overhead = wall_ms(sb, empty, runs)
            theirs = wall_ms(sb, debian, runs)
            busy_rss = rss_kib(daemon.pid)

    print(f"{PROBES} probes to a neighbour namespace, pause 0, median (min) of {runs} runs")
    print(f"  diagnosticsd via bus : {ours[0]:8.2f} ms ({ours[1]:.2f})   status: {status.strip() if status else None}")
    print(f"  ping -c {PROBES} -i 0 -q : {theirs[0]:8.2f} ms ({theirs[1]:.2f})")
    print(f"  ratio daemon / ping  : {ours[0] / theirs[0]:8.2f}")
    print(f"  the same call with count 0 (CLI, bus, resolve, file): {overhead[0]:.2f} ms; "
          f"per probe {(ours[0] - overhead[0]) / PROBES * 1000:.1f} us "
          f"against ping's {theirs[0] / PROBES * 1000:.1f} us")
    print(f"diagnosticsd RSS: idle {idle_rss} KiB, after the runs {busy_rss} KiB")
    print(f"stripped sizes: diagnosticsd {stripped_size(binary('diagnosticsd'))} bytes, "
          f"libdiagnostics.so {stripped_size(binary('libdiagnostics.so'))} bytes")


if __name__ == "__main__":
    main()
