"""A link that delays every frame, both ways: a - wire - b, where the wire
namespace bridges each side to a tap of its own and passes frames between
the two taps through Debian's vde2 (a hub vde_switch on one tap, wirefilter
with -d between it and the other). This kernel has no netem.

    link = add_delayed_link(topo, r1, server, "198.51.100.4/30", "2001:db8:2::/64", delay_ms=5)

For routing the link is an ordinary one between a and b (the round trip
grows by twice the delay); the wire namespace holds no address. Its
programs die with the namespace at teardown.
"""
import os
import subprocess
import time

from . import netns
from .topology import Link


class DelayedLink(Link):
    def __init__(self, topo, a, b, net4, net6, delay_ms):
        self.delay_ms = delay_ms
        self.wire = topo.add_host(f"wire{len(topo.links)}")
        super().__init__(topo, a, b, net4, net6)

    def _create(self):
        a, b, w = self.a, self.b, self.wire
        netns.run(["ip", "link", "add", self.ifname(a), "netns", a.ns, "type", "veth",
                   "peer", "name", "la", "netns", w.ns])
        netns.run(["ip", "link", "add", "lb", "netns", w.ns, "type", "veth",
                   "peer", "name", self.ifname(b), "netns", b.ns])
        for h in (a, b):
            dev = self.ifname(h)
            script = []
            if self.net4:
                script.append(f"ip addr add {self.addr4(h)}/{self.net4.prefixlen} dev {dev}")
            if self.net6:
                script.append(f"ip -6 addr add {self.addr6(h)}/{self.net6.prefixlen} dev {dev} nodad")
            script.append(f"ip link set {dev} up")
            h.run(["sh", "-c", "set -e; " + "; ".join(script)])
        w.run(["sh", "-c", "set -e; ip link add brA type bridge; ip link add brB type bridge; "
                           "ip link set la master brA; ip link set lb master brB; "
                           "for d in la lb brA brB; do ip link set $d up; done"])
        sock = os.path.join(self.topo.workdir, f"vde-{w.name}")
        w.run(["vde_switch", "--daemon", "--hub", "--tap", "tapA", "--sock", sock,
               "--pidfile", sock + ".pid"], stdin=subprocess.DEVNULL)
        self._plug(w, "tapA", "brA")
        # wirefilter reads commands on its standard input: a pipe kept open.
        w.popen(["wirefilter", "-v", f"{sock}:tap://tapB", "-d", str(self.delay_ms)],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._plug(w, "tapB", "brB")
        self._wait_running()

    @staticmethod
    def _plug(w, tap, bridge, timeout=10):
        """Once the program has made its tap, onto its side's bridge."""
        deadline = time.monotonic() + timeout
        while w.run(["ip", "link", "show", "dev", tap], check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise TimeoutError(f"{tap} never appeared on {w.name}")
            time.sleep(0.02)
        w.run(["sh", "-c", f"set -e; ip link set {tap} master {bridge}; ip link set {tap} up"])


def add_delayed_link(topo, a, b, net4, net6=None, delay_ms=5):
    link = DelayedLink(topo, a, b, net4, net6, delay_ms)
    a.links.append(link)
    b.links.append(link)
    topo.links.append(link)
    link._create()
    return link
