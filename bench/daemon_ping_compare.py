#!/usr/bin/python3
"""diagnosticsd's "ping" method and kolm_ping against Debian's ping on the same path.

100 probes with no pause across a 3-hop namespace chain (client - r1 - r2 -
server): the daemon through the bus (the CLI calls it, it probes and writes
its status file), kolm_ping through the test driver at log level 5 (so that
logging does not dominate), `ping -c 100 -i 0 -q` (root's flood: each probe
at the previous answer) and `ping -c 100 -i 0.002 -q` (the fastest a user
without privileges may ask for, as fast as the send budget lets a run go:
500 probes a second), all from the client. They run in turn, round after
round, so that a busy machine slows each of them alike; each round gives a
ratio to each ping of the same round. Reported: the median ratios and their
spread (lowest and highest), then the daemon's resident set size and the
stripped sizes of what it ships as. Figures only; nothing is asserted.

Run as root from the source tree:
    DIAG_BUILD_DIR=build /usr/bin/python3 bench/daemon_ping_compare.py [ROUNDS]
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
from harness import Sandbox, Topology, binary, driver, shapes  # noqa: E402

PROBES = 100
STATUS = "/tmp/diagnostics/ping_status_file"


def wall_ms(sb, cmd):
    start = time.perf_counter()
    sb.run(cmd, timeout=120)
    return (time.perf_counter() - start) * 1000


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


def chain(topo):
    ch = shapes.chain(topo, near="client", far="server")
    return ch.near, ch.far_addr


def summary(name, walls, baselines):
    parts = []
    for base, theirs in baselines.items():
        ratios = [ours / t for ours, t in zip(walls, theirs)]
        parts.append(f"to {base} {statistics.median(ratios):5.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
    return f"  {name:<22}: median {statistics.median(walls):8.2f} ms, ratio " + ", ".join(parts)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 11
    with Topology() as topo:
        client, target = chain(topo)
        with Sandbox(client) as sb:
            sb.start_ubusd()
            daemon = sb.start_daemon()
            time.sleep(0.2)
            idle_rss = rss_kib(daemon.pid)

            commands = {
                "diagnosticsd via bus": [binary("ubus"), "-t", "60", "call", "diagnosticsd", "ping",
                                         json.dumps({"host": target, "count": PROBES, "timeout": 0})],
                "kolm_ping (level 5)": [driver("ping_driver"), "-l", "5", "-t", "2", "--",
                                        "ping", target, "0", str(PROBES), "56"],
                "ping": [shutil.which("ping") or "ping", "-c", str(PROBES), "-i", "0", "-q", target],
                "ping -i 0.002": [shutil.which("ping") or "ping", "-c", str(PROBES), "-i", "0.002", "-q", target],
            }
            empty = [binary("ubus"), "-t", "60", "call", "diagnosticsd", "ping",
                     json.dumps({"host": target, "count": 0})]
            # One of each first: neighbour caches, page cache, broker start-up.
            for cmd in commands.values():
                sb.run(cmd, timeout=120)

            walls = {name: [] for name in commands}
            overhead = []
            for _ in range(rounds):
                for name, cmd in commands.items():
                    walls[name].append(wall_ms(sb, cmd))
                overhead.append(wall_ms(sb, empty))
            status = sb.read(STATUS)
            busy_rss = rss_kib(daemon.pid)

    ping = walls["ping"]
    baselines = {"-i 0": ping, "-i 0.002": walls["ping -i 0.002"]}
    print(f"{PROBES} probes across 3 hops, pause 0, {rounds} alternating rounds")
    for name in ("diagnosticsd via bus", "kolm_ping (level 5)"):
        print(summary(name, walls[name], baselines))
    print(f"  ping -c {PROBES} -i 0 -q    : median {statistics.median(ping):8.2f} ms")
    print(f"  ping -c {PROBES} -i 0.002 -q: median {statistics.median(walls['ping -i 0.002']):8.2f} ms")
    print(f"  status: {status.strip() if status else None}")
    fixed = statistics.median(overhead)
    print(f"  the daemon call with count 0 (CLI, bus, resolve, file): {fixed:.2f} ms; per probe "
          f"{(statistics.median(walls['diagnosticsd via bus']) - fixed) / PROBES * 1000:.1f} us "
          f"against ping's {statistics.median(ping) / PROBES * 1000:.1f} us")
    print(f"diagnosticsd RSS: idle {idle_rss} KiB, after the runs {busy_rss} KiB")
    print(f"stripped sizes: diagnosticsd {stripped_size(binary('diagnosticsd'))} bytes, "
          f"libdiagnostics.so {stripped_size(binary('libdiagnostics.so'))} bytes")


if __name__ == "__main__":
    main()
