#!/usr/bin/python3
"""How long a second caller waits while another caller's host lookup waits
on a DNS server that answers nothing.

The daemon in a sandbox on a 1-hop chain whose resolver asks a router that
drops every query (the C library's defaults: 5 s a try, 2 tries). A "ping"
of an unresolvable name is started; while its lookup waits, a one-probe
"ping" of the neighbour is timed SAMPLES times. Reported: the waits (median,
highest) and the lookup's own end. Figures only.

Run as root from the source tree:
    DIAG_BUILD_DIR=build /usr/bin/python3 bench/lookup_wait.py [SAMPLES]
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from harness import Sandbox, Topology, binary  # noqa: E402

SILENT_DNS = """
table inet silent_dns {
  chain input { type filter hook input priority 0; udp dport 53 drop; tcp dport 53 drop; }
}
"""


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with Topology() as topo:
        a, r1, b = topo.add_host("a"), topo.add_router("r1"), topo.add_host("b")
        topo.add_link(a, r1, "198.51.100.0/30")
        topo.add_link(r1, b, "198.51.100.4/30")
        topo.add_routes()
        r1.nft(SILENT_DNS)
        a.set_resolv([r1.addrs4[0]])
        a.set_hosts({})
        with Sandbox(a) as sb:
            sb.start_ubusd()
            sb.start_daemon()
            start = time.monotonic()
            slow = sb.popen([binary("ubus"), "-t", "120", "call", "diagnosticsd", "ping",
                             json.dumps({"host": "nowhere.test", "count": 1})])
            waits = []
            for _ in range(samples):
                t = time.monotonic()
                sb.ubus("call", "diagnosticsd", "ping", json.dumps({"host": b.addr4, "count": 1}), timeout=60)
                waits.append(time.monotonic() - t)
            slow.wait(120)
            lookup = time.monotonic() - start
    print(f"second caller during a silent lookup: median {statistics.median(waits) * 1000:.1f} ms, "
          f"highest {max(waits) * 1000:.1f} ms over {samples} calls; the lookup itself ended after {lookup:.1f} s")


if __name__ == "__main__":
    main()
