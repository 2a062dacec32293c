#!/usr/bin/python3
"""How long a second caller waits while a long ping runs.

The daemon in a sandbox on a 1-hop chain; a ping of COUNT probes with a
pause of PAUSE_MS after each is started through the bus, and while it runs
two calls are timed again and again: `ubus -v list`, which the broker
answers from its own records, and a call of the daemon itself (a "ping" of
count 0, which probes nothing). Reported: the waits while idle and while the
ping runs (median, highest), and the whole ping, which is what a caller
waits behind a loop that the ping holds. Figures only.

Run as root from the source tree:
    DIAG_BUILD_DIR=build /usr/bin/python3 bench/loop_wait.py [SAMPLES]
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from harness import Sandbox, Topology, binary  # noqa: E402

COUNT = 20
PAUSE_MS = 250


CALLS = {
    "`ubus -v list`": ["-v", "list"],
    "a \"ping\" of count 0": ["-t", "120", "call", "diagnosticsd", "ping",
                              json.dumps({"host": "127.0.0.1", "count": 0})],
}


def timed(sb, args):
    start = time.perf_counter()
    r = sb.ubus(*args, timeout=120)
    assert r.returncode == 0, r.stderr
    return (time.perf_counter() - start) * 1000


def show(name, when, values):
    if values:
        print(f"{name:<22} {when:<16}: median {statistics.median(values):8.2f} ms, "
              f"highest {max(values):8.2f} ms ({len(values)} calls)")


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with Topology() as topo:
        client = topo.add_host("client")
        server = topo.add_host("server")
        topo.add_link(client, server, "198.51.100.0/30")
        topo.add_routes()
        with Sandbox(client) as sb:
            sb.start_ubusd()
            sb.start_daemon()
            idle = {name: [timed(sb, args) for _ in range(samples)] for name, args in CALLS.items()}
            started = time.perf_counter()
            long_ping = sb.popen([binary("ubus"), "-t", "120", "call", "diagnosticsd", "ping",
                                  json.dumps({"host": server.addr4, "count": COUNT,
                                              "timeout": PAUSE_MS * 1000})])
            # The long ping is under way once its first probe has been answered.
            time.sleep(PAUSE_MS / 1000 / 2)
            busy = {name: [] for name in CALLS}
            while long_ping.poll() is None and min(len(v) for v in busy.values()) < samples:
                for name, args in CALLS.items():
                    if long_ping.poll() is None:
                        busy[name].append(timed(sb, args))
                time.sleep(COUNT * PAUSE_MS / 1000 / samples / 2)
            long_ping.wait(120)
            whole = (time.perf_counter() - started) * 1000
    for name in CALLS:
        show(name, "while idle", idle[name])
        show(name, "during the ping", busy[name])
    print(f"the ping ({COUNT} probes, {PAUSE_MS} ms pause) took {whole:.0f} ms")


if __name__ == "__main__":
    main()
