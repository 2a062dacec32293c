"""Hosts, routers and veth links in network namespaces, with static routes."""
import collections
import ipaddress
import shutil
import subprocess
import tempfile
import time

from . import cleanup, netns, nft
from .dns import Dnsmasq


def _kill(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Link:
    """A veth pair; `a` holds the first address of each subnet, `b` the second."""

    def __init__(self, topo, a, b, net4, net6):
        self.topo, self.a, self.b = topo, a, b
        self.net4 = ipaddress.ip_network(net4) if net4 else None
        self.net6 = ipaddress.ip_network(net6) if net6 else None
        self._ifname = {a: f"eth{len(a.links)}", b: f"eth{len(b.links)}"}
        self._addr4, self._addr6 = {}, {}
        for net, table in ((self.net4, self._addr4), (self.net6, self._addr6)):
            if net is None:
                continue
            hosts = net.hosts() if net.prefixlen < net.max_prefixlen - 1 else iter(net)
            first, second = next(hosts), next(hosts)
            table[a], table[b] = str(first), str(second)

    def other(self, host):
        return self.b if host is self.a else self.a

    def ifname(self, host):
        return self._ifname[host]

    def addr4(self, host):
        return self._addr4.get(host)

    def addr6(self, host):
        return self._addr6.get(host)

    def _create(self):
        a, b = self.a, self.b
        # Created straight inside the namespaces, so the short names never meet
        # the machine's own interfaces or another run's.
        netns.run(["ip", "link", "add", self.ifname(a), "netns", a.ns, "type", "veth",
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
        self._wait_running()

    def _wait_running(self, timeout=5):
        # Until the kernel's link watcher has activated a queue on the device
        # (up to a second after carrier), packets go to the noop queue and are lost.
        deadline = time.monotonic() + timeout
        pending = [self.a, self.b]
        while pending:
            h = pending[0]
            out = h.run(["ip", "-o", "link", "show", "dev", self.ifname(h)]).stdout
            if "state UP" in out and "qdisc noop" not in out:
                pending.pop(0)
                continue
            if time.monotonic() > deadline:
                raise TimeoutError(f"{self.ifname(h)} on {h.name} does not come up: {out}")
            time.sleep(0.02)


class Host:
    def __init__(self, topo, name, router):
        self.topo, self.name, self.router = topo, name, router
        self.links = []
        self.extra_prefixes = []     # addresses added outside links (e.g. a DNS server on lo)
        self._procs = []
        self.ns, self._token = netns.create(name, router=router)

    def __repr__(self):
        return f"<Host {self.name} ns={self.ns}>"

    # addresses
    @property
    def addrs4(self):
        return [l.addr4(self) for l in self.links if l.net4] + \
               [str(p.network_address) for p in self.extra_prefixes if p.version == 4]

    @property
    def addrs6(self):
        return [l.addr6(self) for l in self.links if l.net6] + \
               [str(p.network_address) for p in self.extra_prefixes if p.version == 6]

    @property
    def addr4(self):
        a = self.addrs4
        return a[0] if a else None

    @property
    def addr6(self):
        a = self.addrs6
        return a[0] if a else None

    def has_address(self, address):
        address = str(ipaddress.ip_address(address))
        return address in self.addrs4 or address in self.addrs6

    def add_address(self, address, dev="lo"):
        """Adds a host address (default on lo); add_routes() makes it reachable."""
        ip = ipaddress.ip_address(address)
        prefix = ipaddress.ip_network(f"{ip}/{ip.max_prefixlen}")
        flags = ["nodad"] if ip.version == 6 else []
        self.run(["ip", f"-{ip.version}", "addr", "add", str(prefix), "dev", dev] + flags)
        self.extra_prefixes.append(prefix)
        if self.topo.routes_added:
            self.topo.add_routes()

    # processes
    def cmd(self, cmd):
        if isinstance(cmd, str):
            cmd = ["sh", "-c", cmd]
        return netns.exec_prefix(self.ns) + list(cmd)

    def run(self, cmd, check=True, timeout=60, **kwargs):
        """Runs cmd in the namespace: a CompletedProcess with text output captured."""
        return netns.run(self.cmd(cmd), check=check, timeout=timeout, **kwargs)

    def popen(self, cmd, **kwargs):
        """Starts cmd in the namespace; it is killed at teardown."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("text", True)
        p = subprocess.Popen(self.cmd(cmd), **kwargs)
        self._procs.append(p)
        return p

    # resolver configuration of the namespace
    def set_hosts(self, entries, localhost=True):
        """entries: {name: address or [addresses]} (or a ready text)."""
        if isinstance(entries, str):
            text = entries
        else:
            text = netns.DEFAULT_HOSTS if localhost else ""
            for name, addrs in entries.items():
                for a in [addrs] if isinstance(addrs, str) else addrs:
                    text += f"{a} {name}\n"
        netns.write_etc(self.ns, "hosts", text)

    def set_resolv(self, servers, options=None, search=None):
        text = "".join(f"nameserver {s}\n" for s in servers)
        if search:
            text += f"search {search}\n"
        if options:
            text += f"options {options}\n"
        netns.write_etc(self.ns, "resolv.conf", text)

    @property
    def resolv_path(self):
        return f"{netns.etc_dir(self.ns)}/resolv.conf"

    @property
    def hosts_path(self):
        return f"{netns.etc_dir(self.ns)}/hosts"

    # firewall
    def nft(self, ruleset):
        return self.run(["nft", "-f", "-"], input=ruleset)

    def silence_echo(self):
        return self.nft(nft.silence_echo())

    def silence_echo6(self):
        return self.nft(nft.silence_echo6())

    def reject_echo(self):
        return self.nft(nft.reject_echo())

    def reject_echo6(self):
        return self.nft(nft.reject_echo6())

    def silence_time_exceeded(self):
        return self.nft(nft.silence_time_exceeded())

    def silence_udp_probes(self):
        return self.nft(nft.silence_udp_probes())

    # services
    def dnsmasq(self, address, records=None, extra=None, port=53):
        if not self.has_address(address):
            self.add_address(address)
        d = Dnsmasq(self, address, records=records, extra=extra, port=port)
        return d

    def _teardown(self):
        for p in self._procs:
            try:
                _kill(p)
            except Exception:
                pass
        cleanup.forget(self._token)
        netns.delete(self.ns)


class Topology:
    def __init__(self):
        self.hosts = []
        self.links = []
        self.routes_added = False
        self._token = None
        self.workdir = None

    def __enter__(self):
        netns.sweep_stale()
        self.workdir = tempfile.mkdtemp(prefix=f"diag-harness-{netns.RUN_ID}-")
        self._token = cleanup.register(self.close)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self._token is not None:
            cleanup.forget(self._token)
            self._token = None
        for s in list(getattr(self, "_sandboxes", [])):
            s.close()
        for h in reversed(self.hosts):
            h._teardown()
        self.hosts = []
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def add_host(self, name, router=False):
        if self.workdir is None:
            raise RuntimeError("use Topology as a context manager: with Topology() as topo")
        if any(h.name == name for h in self.hosts):
            raise ValueError(f"host {name!r} exists already")
        h = Host(self, name, router)
        self.hosts.append(h)
        return h

    def add_router(self, name):
        return self.add_host(name, router=True)

    def add_link(self, a, b, net4, v6=None):
        link = Link(self, a, b, net4, v6)
        a.links.append(link)
        b.links.append(link)
        self.links.append(link)
        link._create()
        return link

    def _first_hops(self, src):
        """BFS over the link graph: for each host, distance and the link/neighbour
        through which src reaches it first."""
        first = {src: (0, None, None)}
        queue = collections.deque([src])
        while queue:
            h = queue.popleft()
            dist, hop_link, hop_host = first[h]
            for link in h.links:
                n = link.other(h)
                if n in first:
                    continue
                first[n] = (dist + 1, hop_link or link, hop_host or n) if h is not src \
                    else (1, link, n)
                queue.append(n)
        return first

    def _destinations(self):
        """(prefix, owner hosts) for every subnet and extra address."""
        out = []
        for link in self.links:
            for net in (link.net4, link.net6):
                if net is not None:
                    out.append((net, [link.a, link.b]))
        for h in self.hosts:
            for p in h.extra_prefixes:
                out.append((p, [h]))
        return out

    def add_routes(self):
        """Hosts with one link: default routes via the neighbour. Others: a route
        to every subnet they are not on, through the first hop of a shortest path."""
        for h in self.hosts:
            if len(h.links) == 1:
                link = h.links[0]
                n = link.other(h)
                if link.net4:
                    h.run(["ip", "-4", "route", "replace", "default", "via", link.addr4(n)])
                if link.net6:
                    h.run(["ip", "-6", "route", "replace", "default", "via", link.addr6(n)])
                continue
            if not h.links:
                continue
            first = self._first_hops(h)
            script = []
            for prefix, owners in self._destinations():
                if h in owners:
                    continue
                reachable = [o for o in owners if o in first]
                if not reachable:
                    continue
                nearest = min(reachable, key=lambda o: first[o][0])
                _, hop_link, hop_host = first[nearest]
                via = hop_link.addr4(hop_host) if prefix.version == 4 else hop_link.addr6(hop_host)
                if via is None:
                    continue
                script.append(f"ip -{prefix.version} route replace {prefix} via {via}")
            if script:
                h.run(["sh", "-c", "set -e; " + "; ".join(script)])
        self.routes_added = True
