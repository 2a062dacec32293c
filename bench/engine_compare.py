#!/usr/bin/python3
"""The probe engine against Debian's tools on the 3-hop chain, for one family.

  ping:  the daemon's "ping" of 100 probes with no pause, called through the
         bus, without and with a subscriber attached (which gets a
         notification per probe), against `ping [-6] -c 100 -i 0 -q` (root's
         flood) and `ping [-6] -c 100 -i 0.002 -q` (a user's floor, and the
         send budget's 500 probes a second);
  trace: the library's trace (trace_driver, one try per hop) against
         `traceroute [-6] -n -q 1 -N 1`.

Commands run in turn, round after round, so that a busy machine slows each
alike; each round gives a ratio to Debian's tool in the same round. Reported:
the median ratio and its spread. Figures only; nothing is asserted.

Run as root from the source tree:
    DIAG_BUILD_DIR=build /usr/bin/python3 bench/engine_compare.py [-6] [ROUNDS]
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from harness import Sandbox, Topology, binary, driver  # noqa: E402
from bus_watch import Listener, subscribed  # noqa: E402

PROBES = 100


def chain(topo):
    client = topo.add_host("client")
    r1 = topo.add_router("r1")
    r2 = topo.add_router("r2")
    server = topo.add_host("server")
    topo.add_link(client, r1, "198.51.100.0/30", v6="2001:db8:1::/64")
    topo.add_link(r1, r2, "198.51.100.4/30", v6="2001:db8:2::/64")
    last = topo.add_link(r2, server, "198.51.100.8/30", v6="2001:db8:3::/64")
    topo.add_routes()
    # The engine names every hop (Debian's -n does not): from the hosts file,
    # as a router with its neighbours configured would.
    first, middle = client.links[0], r1.links[1]
    client.set_hosts({"r1.test": [first.addr4(r1), first.addr6(r1)],
                      "r2.test": [middle.addr4(r2), middle.addr6(r2)],
                      "server.test": [last.addr4(server), last.addr6(server)]})
    return client, server


def wall_ms(sb, cmd):
    start = time.perf_counter()
    r = sb.run(cmd, timeout=180, check=False)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {r.stdout}{r.stderr}")
    return (time.perf_counter() - start) * 1000


def rounds_of(sb, commands, rounds, before_round=None):
    for cmd in commands.values():   # neighbour caches, page cache, broker start-up
        sb.run(cmd, timeout=180)
    walls = {name: [] for name in commands}
    for _ in range(rounds):
        for name, cmd in commands.items():
            if before_round:
                before_round(name)
            walls[name].append(wall_ms(sb, cmd))
    return walls


def report(title, walls, *baselines):
    print(title)
    for name, values in walls.items():
        if name in baselines:
            continue
        parts = []
        for baseline in baselines:
            ratios = [ours / theirs for ours, theirs in zip(values, walls[baseline])]
            parts.append(f"{statistics.median(ratios):5.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
        print(f"  {name:<34}: median {statistics.median(values):8.2f} ms, ratio " + ", ".join(parts))
    for baseline in baselines:
        print(f"  {baseline:<34}: median {statistics.median(walls[baseline]):8.2f} ms")


def main():
    args = [a for a in sys.argv[1:] if a != "-6"]
    family = 6 if "-6" in sys.argv[1:] else 4
    rounds = int(args[0]) if args else 11
    with Topology() as topo:
        client, server = chain(topo)
        target = server.addr6 if family == 6 else server.addr4
        with Sandbox(client) as sb:
            sb.start_ubusd()
            sb.start_daemon()
            ubus = binary("ubus")
            daemon_ping = [ubus, "-t", "120", "call", "diagnosticsd", "ping",
                           json.dumps({"host": target, "count": PROBES, "timeout": 0})]
            debian_ping = ["ping", f"-{family}", "-c", str(PROBES), "-i", "0", "-q", target]
            user_ping = ["ping", f"-{family}", "-c", str(PROBES), "-i", "0.002", "-q", target]

            listener = Listener(sb, "diagnosticsd.*")
            plain = rounds_of(sb, {"daemon ping": daemon_ping, "ping": debian_ping,
                                   "ping -i 0.002": user_ping}, rounds)
            with subscribed(sb, listener) as sub:
                def drain(_):
                    while not sub.notes.empty():
                        sub.notes.get_nowait()
                watched = rounds_of(sb, {"daemon ping, subscriber attached": daemon_ping,
                                         "ping": debian_ping, "ping -i 0.002": user_ping}, rounds, drain)
            listener.close()
            status = sb.read("/tmp/diagnostics/ping_status_file")
            report(f"IPv{family}: {PROBES} probes across 3 hops, pause 0, {rounds} alternating rounds; "
                   "ratios to ping -i 0, then to ping -i 0.002",
                   {"daemon ping": plain["daemon ping"], **watched}, "ping", "ping -i 0.002")
            print(f"  the daemon's last status line: {status.strip() if status else None}")

            family_option = ["-6"] if family == 6 else []
            traces = rounds_of(sb, {
                "engine, one try per hop": [driver("trace_driver"), *family_option, f"-q 1 -w 1 {target}"],
                "traceroute -n -q 1 -N 1": ["traceroute", f"-{family}", "-n", "-q", "1", "-N", "1",
                                            "-w", "1", target],
            }, rounds * 2)
            report(f"IPv{family}: trace of 3 hops, {rounds * 2} alternating rounds "
                   "(wall time includes starting the process in the sandbox)",
                   traces, "traceroute -n -q 1 -N 1")


if __name__ == "__main__":
    main()
